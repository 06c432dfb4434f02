// A long computation asks its caller, now and then, whether it should stop. The caller
// supplies the check (the binding layer's runs the interpreter's signal handlers), so the
// core knows nothing of what it looks at; a stopped computation returns
// CalcError::interrupted() and leaves nothing half-done behind.
#pragma once

#include <cstddef>

namespace halcyte {

class Interruption {
public:
    // True when the computation must stop.
    using Check = bool (*)(void* context);

    Interruption() = default;  // never stops
    Interruption(Check check, void* context) : check_(check), context_(context) {}
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // The one that never stops, for objects that keep a reference.
    static const Interruption& never() {
        static const Interruption none;  // has no check, so poll never changes it
        return none;
    }


    // Records `work` units done (a unit is about one layer's cross-section at one energy)
    // and asks the check once every kUnitsPerCheck units. Once it has said stop, it keeps
    // saying so.
    bool poll(size_t work = 1) const {
        if (!check_) return false;
        if (stopped_) return true;
        done_ += work;
        if (done_ < kUnitsPerCheck) return false;
        done_ = 0;
        stopped_ = check_(context_);
        return stopped_;
    }

private:
    static constexpr size_t kUnitsPerCheck = 1024;
    Check check_ = nullptr;
    void* context_ = nullptr;
    mutable size_t done_ = 0;  // a computation's own progress counter, not shared state
    mutable bool stopped_ = false;
};

}  // namespace halcyte
