#include "install/api_key_writer.h"

#include <exception>

#include "install/plugin_manager.h"

bool ApiKeyWriter::writeNewest() {
    return newest_.writeNewest([](const std::filesystem::path& file, const std::string& key) {
        PluginManager plugins;
        plugins.configFile = file;
        try {
            // The plugin ids in the file stay as they are; an ini that cannot
            // be read is not overwritten with none.
            plugins.loadConfig();
            return plugins.setApiKey(key);
        } catch (const std::exception&) {
            return false;
        }
    });
}
