// Execution contexts of the simulated CPU: a stack and the registers saved
// on it, switched in user mode on the one host thread that runs the CPU.
// The executive gives each task one; the host thread's own stack (where the
// executive was started) is a context too.
//
// Switches are plain calls: nothing of the host (signal mask, thread
// identity, thread-local storage) changes.  Under AddressSanitizer and
// ThreadSanitizer every switch is announced to the sanitizer, so that it
// follows the stack in use.
#pragma once

#include <cstddef>

namespace cpu::ctx {

struct Context;
using Entry = void (*)(void* arg);

// The calling host thread's own stack as a context (it exists until
// release()).
Context* adopt_host();
// A new context that runs entry(arg) when it is first switched to.  entry
// must not return: it ends with exit_to().
Context* create(Entry entry, void* arg, size_t stack_bytes);
// Frees a context that is not running (a finished one, or one never
// started).  For an adopted one, forgets it.
void release(Context* c);

// Saves the running context `from` and continues `to`; returns when
// something switches back to `from`.
void switch_to(Context* from, Context* to);
// Leaves the running context for good (it may then be released by the
// context that runs next).
[[noreturn]] void exit_to(Context* from, Context* to);

// The context running now (null outside any).
Context* current();

}  // namespace cpu::ctx
