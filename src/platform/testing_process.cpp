// The system-free part of a started child: owning and handing over its handle.
#include "platform/testing_process.h"

namespace platform {

ChildProcess::~ChildProcess() {
    if (started()) kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_), id_(other.id_) {
    other.handle_ = kNone;
    other.id_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (started()) kill();
        handle_ = other.handle_;
        id_ = other.id_;
        other.handle_ = kNone;
        other.id_ = 0;
    }
    return *this;
}

}  // namespace platform
