/*
 * Turns an error number into readable text and writes numbers in decimal, using no C library call
 * for either. The texts lie end to end in one character array, where an entry's position is its
 * error number, so a lookup walks from the start and counts terminators. A number that is
 * negative, past the last entry or at an empty entry gets a message built in a static buffer
 * instead, with its digits supplied by the decimal writer. Since position alone ties a text to its
 * number, dropping or inserting an entry would shift the meaning of all the later ones; a gap has
 * to keep its lone NUL.
 */
#include "tools/zmac/error_text.h"

namespace vorska::zmac {
namespace {

// The texts of the error numbers from 0 on, each ended by a NUL; an empty
// one has no text.  One string, so that the program holds no pointers that
// would need relocating at its start.
constexpr char texts[] =
    "Success\0"                                            // 0
    "Operation not permitted\0"                            // 1
    "No such file or directory\0"                          // 2
    "No such process\0"                                    // 3
    "Interrupted system call\0"                            // 4
    "Input/output error\0"                                 // 5
    "No such device or address\0"                          // 6
    "Argument list too long\0"                             // 7
    "Exec format error\0"                                  // 8
    "Bad file descriptor\0"                                // 9
    "No child processes\0"                                 // 10
    "Resource temporarily unavailable\0"                   // 11
    "Cannot allocate memory\0"                             // 12
    "Permission denied\0"                                  // 13
    "Bad address\0"                                        // 14
    "Block device required\0"                              // 15
    "Device or resource busy\0"                            // 16
    "File exists\0"                                        // 17
    "Invalid cross-device link\0"                          // 18
    "No such device\0"                                     // 19
    "Not a directory\0"                                    // 20
    "Is a directory\0"                                     // 21
    "Invalid argument\0"                                   // 22
    "Too many open files in system\0"                      // 23
    "Too many open files\0"                                // 24
    "Inappropriate ioctl for device\0"                     // 25
    "Text file busy\0"                                     // 26
    "File too large\0"                                     // 27
    "No space left on device\0"                            // 28
    "Illegal seek\0"                                       // 29
    "Read-only file system\0"                              // 30
    "Too many links\0"                                     // 31
    "Broken pipe\0"                                        // 32
    "Numerical argument out of domain\0"                   // 33
    "Numerical result out of range\0"                      // 34
    "Resource deadlock avoided\0"                          // 35
    "File name too long\0"                                 // 36
    "No locks available\0"                                 // 37
    "Function not implemented\0"                           // 38
    "Directory not empty\0"                                // 39
    "Too many levels of symbolic links\0"                  // 40
    "\0"                                                   // 41
    "No message of desired type\0"                         // 42
    "Identifier removed\0"                                 // 43
    "Channel number out of range\0"                        // 44
    "Level 2 not synchronized\0"                           // 45
    "Level 3 halted\0"                                     // 46
    "Level 3 reset\0"                                      // 47
    "Link number out of range\0"                           // 48
    "Protocol driver not attached\0"                       // 49
    "No CSI structure available\0"                         // 50
    "Level 2 halted\0"                                     // 51
    "Invalid exchange\0"                                   // 52
    "Invalid request descriptor\0"                         // 53
    "Exchange full\0"                                      // 54
    "No anode\0"                                           // 55
    "Invalid request code\0"                               // 56
    "Invalid slot\0"                                       // 57
    "\0"                                                   // 58
    "Bad font file format\0"                               // 59
    "Device not a stream\0"                                // 60
    "No data available\0"                                  // 61
    "Timer expired\0"                                      // 62
    "Out of streams resources\0"                           // 63
    "Machine is not on the network\0"                      // 64
    "Package not installed\0"                              // 65
    "Object is remote\0"                                   // 66
    "Link has been severed\0"                              // 67
    "Advertise error\0"                                    // 68
    "Srmount error\0"                                      // 69
    "Communication error on send\0"                        // 70
    "Protocol error\0"                                     // 71
    "Multihop attempted\0"                                 // 72
    "RFS specific error\0"                                 // 73
    "Bad message\0"                                        // 74
    "Value too large for defined data type\0"              // 75
    "Name not unique on network\0"                         // 76
    "File descriptor in bad state\0"                       // 77
    "Remote address changed\0"                             // 78
    "Can not access a needed shared library\0"             // 79
    "Accessing a corrupted shared library\0"               // 80
    ".lib section in a.out corrupted\0"                    // 81
    "Attempting to link in too many shared libraries\0"    // 82
    "Cannot exec a shared library directly\0"              // 83
    "Invalid or incomplete multibyte or wide character\0"  // 84
    "Interrupted system call should be restarted\0"        // 85
    "Streams pipe error\0"                                 // 86
    "Too many users\0"                                     // 87
    "Socket operation on non-socket\0"                     // 88
    "Destination address required\0"                       // 89
    "Message too long\0"                                   // 90
    "Protocol wrong type for socket\0"                     // 91
    "Protocol not available\0"                             // 92
    "Protocol not supported\0"                             // 93
    "Socket type not supported\0"                          // 94
    "Operation not supported\0"                            // 95
    "Protocol family not supported\0"                      // 96
    "Address family not supported by protocol\0"           // 97
    "Address already in use\0"                             // 98
    "Cannot assign requested address\0"                    // 99
    "Network is down\0"                                    // 100
    "Network is unreachable\0"                             // 101
    "Network dropped connection on reset\0"                // 102
    "Software caused connection abort\0"                   // 103
    "Connection reset by peer\0"                           // 104
    "No buffer space available\0"                          // 105
    "Transport endpoint is already connected\0"            // 106
    "Transport endpoint is not connected\0"                // 107
    "Cannot send after transport endpoint shutdown\0"      // 108
    "Too many references: cannot splice\0"                 // 109
    "Connection timed out\0"                               // 110
    "Connection refused\0"                                 // 111
    "Host is down\0"                                       // 112
    "No route to host\0"                                   // 113
    "Operation already in progress\0"                      // 114
    "Operation now in progress\0"                          // 115
    "Stale file handle\0"                                  // 116
    "Structure needs cleaning\0"                           // 117
    "Not a XENIX named type file\0"                        // 118
    "No XENIX semaphores available\0"                      // 119
    "Is a named type file\0"                               // 120
    "Remote I/O error\0"                                   // 121
    "Disk quota exceeded\0"                                // 122
    "No medium found\0"                                    // 123
    "Wrong medium type\0"                                  // 124
    "Operation canceled\0"                                 // 125
    "Required key not available\0"                         // 126
    "Key has expired\0"                                    // 127
    "Key has been revoked\0"                               // 128
    "Key was rejected by service\0"                        // 129
    "Owner died\0"                                         // 130
    "State not recoverable\0"                              // 131
    "Operation not possible due to RF-kill\0"              // 132
    "Memory page has hardware error\0"                     // 133
    ;
// The trailing space belongs to the prefix, so the sign or first digit can follow directly. Being
// a string_view constant, it gives its length (14) at compile time, which makes the buffer size
// below 14 + 1 + 20 = 35.
constexpr std::string_view unknown_prefix = "Unknown error ";
// Room for the prefix, a sign and the digits.
constexpr std::size_t unknown_size = unknown_prefix.size() + 1 + most_decimal_digits;

}  // namespace

// Works in place in the caller's buffer and needs no second one, because the digits are reversed
// where they stand. Nothing checks the room at `out`, so the caller must provide it. For 405 the
// first loop leaves "504", the second swaps the outer two characters to give "405", and 3 is
// returned.
std::size_t put_decimal(unsigned long value, char* out)
{
    // The digits, last first, then turned round.
    std::size_t size = 0;
    // The test comes after the body so that 0 still yields one digit, "0". This also keeps `size`
    // at 1 or more, which the `size - 1` below relies on: with no digits it would wrap round to a
    // huge index.
    do {
        out[size++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The two indexes move towards each other and stop when they meet or cross. With an odd count
    // the middle digit stays put, and with a single digit nothing is swapped.
    for (std::size_t low = 0, high = size - 1; low < high; ++low, --high) {
        const char kept = out[low];
        out[low] = out[high];
        out[high] = kept;
    }
    return size;
}

// Takes the number as a positive errno value, so callers holding a negative kernel result negate
// it first. A known text is returned as a view into the constant table and stays valid for the
// whole run; only the built message lives in storage that a later call may overwrite.
std::string_view error_text(int error)
{
    // Shared by all calls, so two unknown numbers in one message would both show the later one. A
    // caller that needs to keep such a text has to copy it.
    static char spare[unknown_size];
    if (error >= 0) {
        const char* text = texts;
        // The literal has its own closing NUL after the one written in the last entry. Leaving it
        // out of the count makes `end` point at that extra NUL, which is just past entry 133 and
        // still readable.
        const char* const end = texts + sizeof texts - 1;
        // Each round skips one entry: for 2 it passes "Success" and "Operation not permitted" and
        // stops at the third text. The check against `end` bounds the walk by the table and not by
        // the number, so INT_MAX stops after 134 rounds.
        for (int number = 0; number < error && text < end; ++number) {
            while (*text != '\0') {
                ++text;
            }
            // Steps over the terminator to the next entry's first character. An empty entry is
            // passed by this step alone, so it still counts as one number.
            ++text;
        }
        // Measures up to the next NUL. This is valid even when the walk ran out, since `end`
        // itself holds a NUL and the view is then empty.
        const std::string_view found(text);
        // Gaps such as 41 and 58 give an empty view and fall through to the built message, as do
        // numbers from 134 up.
        if (text < end && !found.empty()) {
            return found;
        }
    }
    std::size_t size = 0;
    for (const char letter : unknown_prefix) {
        spare[size++] = letter;
    }
    // The magnitude is formed in unsigned arithmetic because negating INT_MIN as an int would
    // overflow. For -2 the cast wraps to the largest unsigned long less 1, and subtracting that
    // from 0 wraps back to 2.
    const unsigned long value =
        error < 0 ? 0UL - static_cast<unsigned long>(error) : static_cast<unsigned long>(error);
    if (error < 0) {
        spare[size++] = '-';
    }
    // At most 15 characters are in the buffer by now, which leaves the 20 that put_decimal may
    // need.
    size += put_decimal(value, spare + size);
    // The size marks the end of the text, as no NUL is written. After 1000000, a call with 41
    // leaves five old zeros behind "Unknown error 41", and they stay outside the view.
    return {spare, size};
}

}  // namespace vorska::zmac
