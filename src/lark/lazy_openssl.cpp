// OpenSSL loaded on a verb's first TLS call instead of at every start.
//
// Linked as shared libraries the usual way, libssl and libcrypto are mapped
// and relocated before main() in every process, about a third of the whole
// cost of `inbox`, which the dispatch loop starts every few seconds and which
// never speaks TLS. They stay the system's shared libraries (their security
// updates must reach the program): only the moment they are loaded moves.
//
// Each OpenSSL function the program calls (the list is generated from the
// program's own archives, openssl_symbols.inc) gets a stub of the same name
// that jumps through a table. The first call through any stub loads libssl
// with dlopen, fills the whole table with dlsym, makes the table read-only
// (as full RELRO leaves the GOT) and goes on into the real function with its
// arguments untouched. A missing or incomplete libssl ends the process with a
// message, as the dynamic loader would have at start.
//
// x86-64 only: the stubs are assembly. Other machines, and the sanitizer
// builds, link OpenSSL the usual way (ORVEX_LAZY_OPENSSL in CMakeLists.txt).
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if !defined(__x86_64__)
#error "lazy_openssl.cpp has stubs for x86-64 only; configure with -DORVEX_LAZY_OPENSSL=OFF"
#endif

namespace {

constexpr const char* kNames[] = {
#define ORVEX_OPENSSL(name, index) #name,
#include "openssl_symbols.inc"
#undef ORVEX_OPENSSL
};
constexpr std::size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

// The table fills whole pages of its own, so that it can be made read-only
// without touching anything beside it.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlots = (kCount * sizeof(void*) + kPage - 1) / kPage * kPage / sizeof(void*);

std::once_flag loaded;

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "orvex-lark: OpenSSL: %s%s\n", what, detail);
  std::_Exit(1);
}

}  // namespace

extern "C" {

alignas(kPage) __attribute__((visibility("hidden"))) void* orvex_openssl_table[kSlots];

// Called from the stubs' slow path with every argument register saved.
__attribute__((visibility("hidden"), used)) void orvex_openssl_load() {
  std::call_once(loaded, [] {
    void* library = dlopen(ORVEX_OPENSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) fail("", dlerror());  // names the file and why
    for (std::size_t i = 0; i < kCount; ++i) {
      void* function = dlsym(library, kNames[i]);
      if (function == nullptr) fail(ORVEX_OPENSSL_SONAME " has no ", kNames[i]);
      // A stub on another thread may read its slot at any moment.
      __atomic_store_n(&orvex_openssl_table[i], function, __ATOMIC_RELEASE);
    }
    if (mprotect(orvex_openssl_table, sizeof orvex_openssl_table, PROT_READ) != 0) {
      fail("making the function table read-only: ", std::strerror(errno));
    }
  });
}

}  // extern "C"

// A stub: the table's slot when filled, else the slow path with the slot's
// index in r11 (a scratch register no call passes an argument in).
// clang-format off
#define ORVEX_OPENSSL(name, index)                          \
  ".globl " #name "\n"                                      \
  ".type " #name ", @function\n"                            \
  #name ":\n"                                               \
  "  movq orvex_openssl_table+8*" #index "(%rip), %r11\n"   \
  "  testq %r11, %r11\n"                                    \
  "  jz 1f\n"                                               \
  "  jmp *%r11\n"                                           \
  "1:\n"                                                    \
  "  movl $" #index ", %r11d\n"                             \
  "  jmp orvex_openssl_slow\n"                              \
  ".size " #name ", .-" #name "\n"
// clang-format on

// The slow path keeps every register an argument may be in (rax carries the
// vector register count of a variadic call), calls the loader on a 16-byte
// aligned stack, restores them and jumps to the function now in the table.
asm(".text\n"
#include "openssl_symbols.inc"
    ".type orvex_openssl_slow, @function\n"
    "orvex_openssl_slow:\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    "  pushq %r11\n"
    "  subq $136, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  call orvex_openssl_load\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $136, %rsp\n"
    "  popq %r11\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  leaq orvex_openssl_table(%rip), %r10\n"
    "  jmp *(%r10,%r11,8)\n"
    ".size orvex_openssl_slow, .-orvex_openssl_slow\n");
#undef ORVEX_OPENSSL
