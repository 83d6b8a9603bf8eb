// zmac's start on x86-64 Linux without a C library: the kernel's initial
// stack holds argc, then argv and the environment, each ended by a null.
// The program is position independent and loaded where the kernel chooses,
// so its start first applies its own relative relocations, as the C
// library's start would have.
#include <elf.h>

#include <cstddef>

#include "tools/zmac/front_end.h"
#include "tools/zmac/kernel.h"

extern "C" {

// Where the program was loaded (its ELF header), and its dynamic section.
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern const Elf64_Dyn _DYNAMIC[] __attribute__((visibility("hidden")));

// The compiler's own calls for copying and clearing memory.
void* memcpy(void* to, const void* from, std::size_t size)
{
    auto* target = static_cast<unsigned char*>(to);
    const auto* source = static_cast<const unsigned char*>(from);
    while (size-- > 0) {
        *target++ = *source++;
    }
    return to;
}

void* memmove(void* to, const void* from, std::size_t size)
{
    auto* target = static_cast<unsigned char*>(to);
    const auto* source = static_cast<const unsigned char*>(from);
    if (target < source) {
        return memcpy(to, from, size);
    }
    while (size-- > 0) {
        target[size] = source[size];
    }
    return to;
}

void* memset(void* to, int value, std::size_t size)
{
    auto* target = static_cast<unsigned char*>(to);
    while (size-- > 0) {
        *target++ = static_cast<unsigned char>(value);
    }
    return to;
}

void* memchr(const void* data, int value, std::size_t size)
{
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (byte[i] == static_cast<unsigned char>(value)) {
            return const_cast<unsigned char*>(byte + i);
        }
    }
    return nullptr;
}

int memcmp(const void* left, const void* right, std::size_t size)
{
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

std::size_t strlen(const char* text)
{
    std::size_t size = 0;
    while (text[size] != '\0') {
        ++size;
    }
    return size;
}

// Applies the relative relocations of the dynamic section, the only kind a
// static position-independent program without a C library has.  False when
// there is another kind, or code to run before main
// (a constructor of a static object), which nothing here would run.
static bool relocate()
{
    const auto base = reinterpret_cast<Elf64_Addr>(__ehdr_start);
    Elf64_Addr table = 0;
    Elf64_Xword size = 0;
    for (const Elf64_Dyn* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_RELA) {
            table = entry->d_un.d_ptr;
        } else if (entry->d_tag == DT_RELASZ) {
            size = entry->d_un.d_val;
        } else if (entry->d_tag == DT_RELR || entry->d_tag == DT_REL || entry->d_tag == DT_INIT ||
                   entry->d_tag == DT_INIT_ARRAY || entry->d_tag == DT_PREINIT_ARRAY) {
            return false;
        }
    }
    const auto* relocation = reinterpret_cast<const Elf64_Rela*>(base + table);
    for (Elf64_Xword i = 0; i < size / sizeof(Elf64_Rela); ++i) {
        if (ELF64_R_TYPE(relocation[i].r_info) != R_X86_64_RELATIVE) {
            return false;
        }
        *reinterpret_cast<Elf64_Addr*>(base + relocation[i].r_offset) =
            base + static_cast<Elf64_Addr>(relocation[i].r_addend);
    }
    return true;
}

// Called by _start with the initial stack.
[[noreturn, gnu::used]] void vorska_zmac_start(long* stack)
{
    constexpr int cannot_start_status = 127;
    constexpr char cannot_start[] = "zmac: cannot start: its start-up needs a C library\n";
    if (!relocate()) {
        vorska::zmac::kernel::write_file(2, cannot_start, sizeof cannot_start - 1);
        vorska::zmac::kernel::exit_process(cannot_start_status);
    }
    const int argc = static_cast<int>(stack[0]);
    char** argv = reinterpret_cast<char**>(stack + 1);
    char** environment = argv + argc + 1;
    vorska::zmac::kernel::exit_process(vorska::zmac::run_zmac(argc, argv, environment));
}

}  // extern "C"

__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "\txor %ebp, %ebp\n"
    "\tmov %rsp, %rdi\n"
    "\tand $-16, %rsp\n"
    "\tcall vorska_zmac_start\n"
    "\thlt\n");
