// Execution contexts: on x86-64 a switch saves the callee-saved registers
// and the floating-point control words on the stack and exchanges stack
// pointers; elsewhere it is swapcontext.
#include "platform/executive/context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/executive/board_note.h"

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

// GCC names the sanitizers by macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define BRISA_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define BRISA_TSAN_FIBERS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(BRISA_ASAN_FIBERS)
#define BRISA_ASAN_FIBERS 1
#endif
#if __has_feature(thread_sanitizer) && !defined(BRISA_TSAN_FIBERS)
#define BRISA_TSAN_FIBERS 1
#endif
#endif

#if BRISA_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if BRISA_TSAN_FIBERS
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

#if defined(__x86_64__)
extern "C" void brisa_ctx_swap(void** save_sp, void* new_sp);
extern "C" void brisa_ctx_start();
asm(R"(
  .text
  .globl brisa_ctx_swap
  .type brisa_ctx_swap, @function
brisa_ctx_swap:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size brisa_ctx_swap, .-brisa_ctx_swap

  .globl brisa_ctx_start
  .type brisa_ctx_start, @function
brisa_ctx_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size brisa_ctx_start, .-brisa_ctx_start
)");
#endif

namespace cpu::ctx {

struct Context {
  Entry entry = nullptr;
  void* arg = nullptr;
  // The stack: [base, base + size) usable, a guard page below base.
  void* map = nullptr;
  size_t map_bytes = 0;
  void* base = nullptr;
  size_t size = 0;
  bool adopted = false;
#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t uc{};
#endif
#if BRISA_ASAN_FIBERS
  void* fake_stack = nullptr;
#endif
#if BRISA_TSAN_FIBERS
  void* fiber = nullptr;
#endif
};

namespace {

Context* g_current = nullptr;

#if BRISA_ASAN_FIBERS
// The context being left, so that the one entered can learn its stack
// bounds (an adopted stack's are known only that way).
Context* g_leaving = nullptr;

void finish_switch(Context* self) {
  const void* old_bottom = nullptr;
  size_t old_size = 0;
  __sanitizer_finish_switch_fiber(self != nullptr ? self->fake_stack : nullptr, &old_bottom, &old_size);
  if (g_leaving != nullptr && g_leaving->adopted) {
    g_leaving->base = const_cast<void*>(old_bottom);
    g_leaving->size = old_size;
  }
  g_leaving = nullptr;
}
#endif

void announce(Context* from, Context* to, bool leaving_for_good) {
#if BRISA_ASAN_FIBERS
  g_leaving = from;
  __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &from->fake_stack, to->base, to->size);
#endif
#if BRISA_TSAN_FIBERS
  __tsan_switch_to_fiber(to->fiber, 0);
#endif
  (void)from;
  (void)to;
  (void)leaving_for_good;
}

// Where a new context begins: its entry, which never returns.
[[noreturn]] void start_here(Context* self) {
#if BRISA_ASAN_FIBERS
  finish_switch(nullptr);
#endif
  self->entry(self->arg);
  board_note::urgent("context: an entry returned");
  std::abort();
}

#if !defined(__x86_64__)
void start_trampoline(unsigned hi, unsigned lo) {
  start_here(reinterpret_cast<Context*>(uintptr_t((uint64_t(hi) << 32) | lo)));
}
#endif

}  // namespace

Context* adopt_host() {
  auto* c = new Context;
  c->adopted = true;
#if BRISA_TSAN_FIBERS
  c->fiber = __tsan_get_current_fiber();
#endif
  g_current = c;
  return c;
}

Context* create(Entry entry, void* arg, size_t stack_bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t size = (stack_bytes + page - 1) / page * page;
  auto* c = new Context;
  c->entry = entry;
  c->arg = arg;
  c->map_bytes = size + page;
  c->map = mmap(nullptr, c->map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                -1, 0);
  if (c->map == MAP_FAILED) {
    board_note::urgent("context: no memory for a stack of %zu bytes", size);
    std::abort();
  }
  mprotect(c->map, page, PROT_NONE);  // the guard below the stack
  c->base = static_cast<char*>(c->map) + page;
  c->size = size;
#if defined(__x86_64__)
  auto top = reinterpret_cast<uintptr_t>(c->base) + size;
  top &= ~uintptr_t(15);
  auto* sp = reinterpret_cast<uint64_t*>(top);
  uint32_t mxcsr = 0;
  uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  *--sp = reinterpret_cast<uint64_t>(&brisa_ctx_start);
  *--sp = 0;                                          // rbp
  *--sp = 0;                                          // rbx
  *--sp = reinterpret_cast<uint64_t>(c);              // r12: the argument
  *--sp = reinterpret_cast<uint64_t>(&start_here);    // r13: the function
  *--sp = 0;                                          // r14
  *--sp = 0;                                          // r15
  *--sp = uint64_t(mxcsr) | (uint64_t(fpucw) << 32);  // control words
  c->sp = sp;
#else
  getcontext(&c->uc);
  c->uc.uc_stack.ss_sp = c->base;
  c->uc.uc_stack.ss_size = size;
  c->uc.uc_link = nullptr;
  // The record's address in two ints, as makecontext passes ints only.
  auto p = uint64_t(reinterpret_cast<uintptr_t>(c));
  makecontext(&c->uc, reinterpret_cast<void (*)()>(start_trampoline), 2, unsigned(p >> 32), unsigned(p));
#endif
#if BRISA_TSAN_FIBERS
  c->fiber = __tsan_create_fiber(0);
#endif
  return c;
}

void release(Context* c) {
  if (c == nullptr) return;
  if (g_current == c) g_current = nullptr;
  if (!c->adopted) {
#if BRISA_TSAN_FIBERS
    __tsan_destroy_fiber(c->fiber);
#endif
#if BRISA_ASAN_FIBERS
    // Frames that never returned leave their poisoning behind; the next
    // user of these pages must not see it.
    __asan_unpoison_memory_region(c->base, c->size);
#endif
    munmap(c->map, c->map_bytes);
  }
  delete c;
}

void switch_to(Context* from, Context* to) {
  if (from == to) return;
  announce(from, to, false);
  g_current = to;
#if defined(__x86_64__)
  brisa_ctx_swap(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
#if BRISA_ASAN_FIBERS
  finish_switch(from);
#endif
}

void exit_to(Context* from, Context* to) {
  announce(from, to, true);
  g_current = to;
#if defined(__x86_64__)
  void* discard = nullptr;
  brisa_ctx_swap(&discard, to->sp);
#else
  setcontext(&to->uc);
#endif
  std::abort();
}

Context* current() { return g_current; }

}  // namespace cpu::ctx
