/*
 * Walks a table of steps in order: condition, action, then check, whose result is recorded without
 * stopping at a failure.
 */
#include "selftest/gui_steps.h"

#include "selftest/test_report.h"

namespace selftest {

void runSteps(const std::vector<GuiStep>& steps) {
    for (const GuiStep& step : steps) {
        if (step.when && !step.when()) continue;
        if (step.action) step.action();
        if (!step.check) continue;
        const bool passed = step.check();
        recordResult(passed, step.more ? step.label + step.more() : step.label);
    }
}

}  // namespace selftest
