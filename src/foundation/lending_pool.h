#pragma once
// Objects that work reuses from call to call (a copy buffer, a PCRE2 JIT
// stack), lent out by a pool: a call takes one for its own time and gives it
// back, so each thread working at the same time has its own, and a new one
// is made only when all are out. Keep a pool for the process's life (a
// function's `static auto* pool = new LendingPool<...>`): a lease that ends
// while the process exits still finds it.
//
// Not a thread_local with a destructor: with MinGW-w64 (GCC's emulated
// thread-local storage on winpthreads) the storage of a thread's
// thread_local objects is freed at the thread's end BEFORE their destructors
// run, which then read freed memory. The Windows program crashed that way
// when a worker that had searched a log ended (its JIT stack's holder freed
// a stack pointer read from freed memory), and Wine held the crashed process
// for its debugger, which looked like a hang. Keep thread_local variables of
// this program trivially destructible (a plain pointer or number).
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

template <typename T, typename Deleter = std::default_delete<T>>
class LendingPool {
public:
    using Owned = std::unique_ptr<T, Deleter>;

    // What a call holds: the object goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                giveBack();
                pool_ = other.pool_;
                object_ = std::move(other.object_);
                other.pool_ = nullptr;
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { giveBack(); }

        // Null when the pool had none and none could be made.
        T* get() const { return object_.get(); }
        explicit operator bool() const { return static_cast<bool>(object_); }

    private:
        friend class LendingPool;
        Lease(LendingPool* pool, Owned object) : pool_(pool), object_(std::move(object)) {}
        void giveBack() {
            if (pool_ && object_) pool_->put(std::move(object_));
            pool_ = nullptr;
        }
        LendingPool* pool_ = nullptr;
        Owned object_;
    };

    // `make` returns a new object (a T* the pool then owns), or null when
    // none can be made.
    template <typename Make>
    Lease lend(Make&& make) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!free_.empty()) {
                Owned object = std::move(free_.back());
                free_.pop_back();
                return Lease(this, std::move(object));
            }
        }
        return Lease(this, Owned(make()));
    }

    // Objects given back and not lent again.
    std::size_t idle() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return free_.size();
    }

private:
    void put(Owned object) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        try {
            free_.push_back(std::move(object));
        } catch (const std::bad_alloc&) {
            // Not kept: `object` frees it.
        }
    }

    mutable std::mutex mutex_;
    std::vector<Owned> free_;
};
