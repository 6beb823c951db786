// libarchive ends the whole process where it finds no memory for a string (a name, a link
// target, the conversion of one), and on a few states it holds impossible. The build sends that
// exit to the engine's core instead (-Wl,--wrap=__archive_errx, see cmake/archive-libs.cmake): it
// returns to the innermost guarded call on this thread, which answers a failure. Shared by the
// archive reader and the archive writer; not part of the core's interface.
#pragma once

#include <csetjmp>

namespace qmxi::detail {

extern thread_local std::jmp_buf* t_fatalReturn;
extern thread_local const char* t_fatalMessage;

// Calls into libarchive with its fatal exit returning here: `failed` is then the answer and
// `fatal` is set. What the call left half done is never touched again but to free the archive.
// Nothing with a destructor may live in this frame: the return skips past such things.
template <typename Result, typename... Params, typename... Args>
Result Guarded(bool& fatal, Result failed, Result (*call)(Params...), Args... args) {
    std::jmp_buf here;
    std::jmp_buf* const outer = t_fatalReturn;
    t_fatalReturn = &here;
    if (setjmp(here) != 0) {
        t_fatalReturn = outer;
        fatal = true;
        return failed;
    }
    const Result result = call(args...);
    t_fatalReturn = outer;
    return result;
}

}  // namespace qmxi::detail
