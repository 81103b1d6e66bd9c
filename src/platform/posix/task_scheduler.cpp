// Linux has no task scheduler of this kind: scheduled tasks are user systemd
// units (systemd_user.h).
#include "platform/task_scheduler.h"

namespace platform {

std::shared_ptr<TaskScheduler> systemTaskScheduler() { return nullptr; }

}  // namespace platform
