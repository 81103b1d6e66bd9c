/*
 * Keeps registry values in JSON files, one for each root, in a folder below the settings folder.
 * Under "keys" each key is an object of values, and each value holds a "type" and its "data".
 * Reads and writes both start from loadRoot, which checks the file and gives the whole document; a
 * write changes that document in memory and then writes the whole file again. Names of keys and
 * values match without regard to case.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/durable.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// In bytes. A larger file is refused as invalid data before a buffer is allocated for it.
constexpr std::uint64_t kMaxRegistryFile = 4 * 1024 * 1024;

const char* rootName(RegistryRoot root) {
    return root == RegistryRoot::localMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::filesystem::path rootFile(RegistryRoot root) {
    return registryFolderPath() / (std::string(rootName(root)) + ".json");
}

// "a\\b\\" and "A\\B" are one key.
std::string keyText(std::string_view subKey) {
    // "/Software/Foo/" becomes "Software\Foo". Doubled separators inside the text and the letter
    // case are kept; the callers fold the case when they compare.
    std::string out;
    for (char c : subKey) out += c == '/' ? '\\' : c;
    while (!out.empty() && out.back() == '\\') out.pop_back();
    while (!out.empty() && out.front() == '\\') out.erase(out.begin());
    return out;
}

// Reads the file of a root: missing gives an empty document.
std::error_code loadRoot(RegistryRoot root, nlohmann::json& doc) {
    // The document stays empty until the file has passed every check, so a failure never hands out
    // half-checked content.
    doc = nlohmann::json::object();
    const std::filesystem::path file = rootFile(root);
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail when the file
    // itself is a link.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return lastError();
    }
    struct stat st {};
    // Asked of the open descriptor, so the type and size belong to the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRegistryFile)
        return winError(kErrInvalidData);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        // The file got shorter since fstat; the resize below drops the unread rest of the buffer.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    nlohmann::json parsed;
    if (!parseJsonLimited(text, parsed) || !parsed.is_object()) return winError(kErrInvalidData);
    // "keys" may be absent, but when present it must be an object, because the callers look up
    // members in it.
    if (parsed.contains("keys") && !parsed["keys"].is_object()) return winError(kErrInvalidData);
    doc = std::move(parsed);
    return {};
}

// The member of `object` whose name equals `name` without regard to case.
const nlohmann::json* findFolded(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // The exact spelling goes first, so it wins over another member that differs only in case.
    // `name` must already be in keyText form, as only the stored names are converted below.
    const auto exact = object.find(std::string(name));
    if (exact != object.end()) return &*exact;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalsFolded(keyText(it.key()), name)) return &it.value();
    return nullptr;
}

}  // namespace

std::filesystem::path registryFolderPath() { return settingsFolderPath() / "registry"; }

std::error_code readRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                  RegistryValue& out) {
    out = RegistryValue{};
    nlohmann::json doc;
    if (auto ec = loadRoot(root, doc)) return ec;
    // A missing file, key or value all end in the same "file not found" error.
    const nlohmann::json* keys = doc.contains("keys") ? &doc["keys"] : nullptr;
    if (!keys) return winError(kErrFileNotFound);
    const nlohmann::json* key = findFolded(*keys, keyText(subKey));
    if (!key || !key->is_object()) return winError(kErrFileNotFound);
    const nlohmann::json* value = nullptr;
    // Value names are compared as they stand, without keyText, so slashes in them count.
    for (auto it = key->begin(); it != key->end(); ++it)
        if (equalsFolded(it.key(), valueName)) {
            value = &it.value();
            break;
        }
    if (!value || !value->is_object()) return winError(kErrFileNotFound);
    const auto type = value->find("type");
    const auto data = value->find("data");
    // A value that exists but lacks its type or data is reported as damaged, not as missing.
    if (type == value->end() || !type->is_string() || data == value->end()) return winError(kErrInvalidData);
    const std::string typeName = type->get<std::string>();
    // Built apart from `out`, which stays at its default if an item of a REG_MULTI_SZ list turns
    // out not to be a string.
    RegistryValue result;
    if ((typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") && data->is_string()) {
        result.type = typeName == "REG_SZ" ? RegistryType::sz : RegistryType::expandSz;
        result.text = data->get<std::string>();
    } else if (typeName == "REG_DWORD" && data->is_number_unsigned() && data->get<std::uint64_t>() <= 0xFFFFFFFFull) {
        // 4294967295 is the largest number that gets here; a negative, fractional or larger one
        // falls through to `other`.
        result.type = RegistryType::dword;
        result.number = static_cast<std::uint32_t>(data->get<std::uint64_t>());
    } else if (typeName == "REG_MULTI_SZ" && data->is_array()) {
        result.type = RegistryType::multiSz;
        for (const auto& item : *data) {
            if (!item.is_string()) return winError(kErrInvalidData);
            result.texts.push_back(item.get<std::string>());
        }
    } else {
        // Not an error: an unknown type name, or data that does not fit its type, gives `other`
        // without the data.
        result.type = RegistryType::other;
    }
    out = std::move(result);
    return {};
}

std::error_code writeRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                   const RegistryValue& value) {
    std::filesystem::path folder;
    if (auto ec = settingsFolder(folder)) return ec;
    std::error_code fsError;
    // The returned bool is false for a folder that already exists, so only the error code tells of
    // failure.
    std::filesystem::create_directories(registryFolderPath(), fsError);
    if (fsError) return errorFromErrno(fsError.value());
    nlohmann::json doc;
    // A file that cannot be read or parsed stops the write here, so its content is not replaced by
    // a nearly empty document.
    if (auto ec = loadRoot(root, doc)) return ec;
    doc["version"] = 1;
    // operator[] adds a null member when "keys" is absent; the next line turns that into an
    // object.
    nlohmann::json& keys = doc["keys"];
    if (!keys.is_object()) keys = nlohmann::json::object();
    // Reuse the stored spelling of a key or value that matches without regard to case.
    std::string keyName = keyText(subKey);
    for (auto it = keys.begin(); it != keys.end(); ++it)
        if (equalsFolded(keyText(it.key()), keyName)) {
            keyName = it.key();
            break;
        }
    // With "Software\Foo" stored, a write to "software/foo" lands in the stored key; a key without
    // a match is added in its keyText form.
    nlohmann::json& key = keys[keyName];
    if (!key.is_object()) key = nlohmann::json::object();
    std::string name(valueName);
    for (auto it = key.begin(); it != key.end(); ++it)
        if (equalsFolded(it.key(), name)) {
            name = it.key();
            break;
        }
    nlohmann::json entry;
    switch (value.type) {
        case RegistryType::sz: entry = {{"type", "REG_SZ"}, {"data", value.text}}; break;
        case RegistryType::expandSz: entry = {{"type", "REG_EXPAND_SZ"}, {"data", value.text}}; break;
        case RegistryType::dword: entry = {{"type", "REG_DWORD"}, {"data", value.number}}; break;
        case RegistryType::multiSz: entry = {{"type", "REG_MULTI_SZ"}, {"data", value.texts}}; break;
        case RegistryType::other: entry = {{"type", "REG_BINARY"}, {"data", value.text}}; break;
    }
    // Replaces the whole entry, so a value can change its type.
    key[name] = std::move(entry);
    std::string text;
    try {
        // Done before the file is touched: when dump throws, the stored file stays as it was.
        text = doc.dump(2);
    } catch (const nlohmann::json::exception&) {
        return winError(kErrInvalidData);  // text that is not UTF-8
    }
    text += '\n';
    DurableWriteOptions options;
    // Only the file's owner may read or write it.
    options.mode = 0600;
    return writeFileDurably(rootFile(root), text, options);
}

}  // namespace platform
