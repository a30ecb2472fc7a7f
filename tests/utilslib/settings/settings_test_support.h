#pragma once

#include <string>
#include <vector>

#include "utilslib/settings/live_reg_settings.h"

// A settings object of the test's own, built like the process-wide one (it reads the registry
// while built); Refresh and AddChangeListener act on it alone.
class OwnSettings final : public UtilsLib::LiveRegSettings {
public:
    OwnSettings() = default;
};

// Collects the names that listeners were called with, in call order, tagged per listener.
struct CallLog {
    std::vector<std::string> calls;

    UtilsLib::ChangeListener Listener(const std::string& tag) {
        return [this, tag](const std::string& name) { calls.push_back(tag + ":" + name); };
    }
};
