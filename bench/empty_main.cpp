// A process that does nothing: the start-up cost of a program of this build.
int main()
{
    return 0;
}
