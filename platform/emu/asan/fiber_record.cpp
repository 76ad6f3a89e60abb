// The running fiber of each OS thread, for Boost.Context's ucontext fibers.
// Their header declares fiber_activation_record::current() and leaves its
// definition to the library when the library is built for ucontext; the
// installed one is built for fcontext (its switch routines and stack traits
// only), so the AddressSanitizer build, which uses the ucontext fibers for
// their sanitizer annotations, defines it here.

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // Before any fiber runs, the OS thread's own context is the running one:
  // a record of it is made on the thread's first switch.
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* running = &thread_context;
  return running;
}

}  // namespace boost::context::detail
