#pragma once

#include <cstdint>

namespace morvane {

// The host's answer to "should the running computation stop?": it returns to
// go on and throws to stop. The Python modules install one that raises the
// exception of a pending signal (KeyboardInterrupt for Ctrl-C); with none
// installed (C++ tests, tools) nothing is asked.
using InterruptCheck = void (*)();

// One per shared library, since each holds its own copy of the cores: every
// extension module installs its check when it is imported.
inline InterruptCheck& installed_interrupt_check() {
    static InterruptCheck check = nullptr;
    return check;
}

// Long loops report their completed work here, only at points where their
// state is whole (a trial placed or rejected, a sweep finished, a row of
// pairs counted). Every `units_per_check` units the installed check runs, so
// an interrupted engine is exactly as it was after its last completed unit
// and can be run on. The check draws no random number and touches no engine
// state: a run that is never interrupted gives the same bits with it.
//
// The check only answers on the thread that started the computation; a
// poll in a worker thread costs nothing and never stops it, so parallel
// loops poll where their coordinating thread waits or merges.
//
// Choose units_per_check so that a check comes every millisecond or so:
// frequent enough that Ctrl-C acts at once, rare enough to cost nothing.
class InterruptPoll {
public:
    explicit InterruptPoll(std::uint64_t units_per_check) : units_per_check_(units_per_check) {}

    void completed(std::uint64_t units = 1) {
        units_since_check_ += units;
        if (units_since_check_ >= units_per_check_) {
            units_since_check_ = 0;
            if (const InterruptCheck check = installed_interrupt_check()) {
                check();
            }
        }
    }

private:
    std::uint64_t units_per_check_;
    std::uint64_t units_since_check_ = 0;
};

}  // namespace morvane
