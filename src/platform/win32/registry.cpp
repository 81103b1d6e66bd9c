// The registry on Windows: the system's own, read in the 64-bit view
// (RegOpenKeyExW with KEY_WOW64_64KEY), where a key path that names
// "WOW6432Node" reads the 32-bit programs' view as it does on Windows itself.
// Key paths and value names are UTF-8 here, UTF-16 for the system.
#include "platform/win32/win32.h"

#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

HKEY rootKey(RegistryRoot root) { return root == RegistryRoot::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Registry keys are separated by backslashes alone, so slashes are turned and separators at both
// ends dropped: "/Software/Foo/" becomes "Software\Foo". A key whose own name holds a slash
// therefore cannot be addressed.
std::wstring keyPath(std::string_view subKey) {
    std::wstring w = widen(subKey);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    while (!w.empty() && w.front() == L'\\') w.erase(w.begin());
    while (!w.empty() && w.back() == L'\\') w.pop_back();
    return w;
}

// `bytes` is the stored size, terminators included, and an odd last byte is ignored: 8 bytes
// holding "abc" and its terminator give n = 4, then 3.
std::string textOf(const std::vector<wchar_t>& data, DWORD bytes) {
    std::size_t n = bytes / sizeof(wchar_t);
    while (n > 0 && data[n - 1] == L'\0') --n;  // the stored terminator(s)
    return narrow(std::wstring_view(data.data(), n));
}

}  // namespace

std::filesystem::path registryFolderPath() { return settingsFolderPath() / "registry"; }

std::error_code readRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                  RegistryValue& out) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(rootKey(root), keyPath(subKey).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    // A missing parent and a missing key give the same code, so callers have one code to test for
    // absence.
    if (rc != ERROR_SUCCESS) return winError(rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : static_cast<int>(rc));
    const std::wstring name = widen(valueName);
    DWORD type = 0, bytes = 0;
    std::vector<wchar_t> data;
    // The size is asked first and the data read second. A value that grows in between starts the
    // round again with its new size; after four such rounds ERROR_MORE_DATA is returned.
    for (int attempt = 0; attempt < 4; ++attempt) {
        rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
        if (rc != ERROR_SUCCESS) break;
        // The spare units keep the buffer non-empty for a value of no bytes and make room for an
        // odd last byte that the division drops.
        data.assign(bytes / sizeof(wchar_t) + 2, L'\0');
        DWORD got = bytes;
        rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;  // grew meanwhile
        // The value may also have shrunk since its size was asked, so only the bytes of the second
        // call count.
        bytes = got;
        break;
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return winError(static_cast<int>(rc));
    // Filled locally, so `out` stays untouched on every failure.
    RegistryValue value;
    switch (type) {
        case REG_SZ:
            value.type = RegistryType::sz;
            value.text = textOf(data, bytes);
            break;
        case REG_EXPAND_SZ:
            value.type = RegistryType::expandSz;
            value.text = textOf(data, bytes);
            break;
        case REG_DWORD:
            // The copy below takes exactly four bytes; a value stored with another size is
            // refused.
            if (bytes != sizeof(DWORD)) return winError(kErrInvalidData);
            value.type = RegistryType::dword;
            std::memcpy(&value.number, data.data(), sizeof(DWORD));
            break;
        case REG_MULTI_SZ: {
            value.type = RegistryType::multiSz;
            const std::size_t n = bytes / sizeof(wchar_t);
            std::size_t start = 0;
            // For "a\0bc\0\0" (n = 6), i = 1 yields "a", i = 4 yields "bc", and i = 5 equals start
            // and ends the list.
            for (std::size_t i = 0; i < n; ++i) {
                if (data[i] != L'\0') continue;
                if (i == start) break;  // the empty string that ends the list
                value.texts.push_back(narrow(std::wstring_view(data.data() + start, i - start)));
                start = i + 1;
            }
            // Keeps a last string stored without its terminator: "a\0bc" (n = 4) leaves start at 2
            // and adds "bc".
            if (start < n && data[n - 1] != L'\0')
                value.texts.push_back(narrow(std::wstring_view(data.data() + start, n - start)));
            break;
        }
        // Other types succeed too, but only the fact that the value exists is passed on, not its
        // data.
        default: value.type = RegistryType::other; break;
    }
    out = std::move(value);
    return {};
}

// Creates the key, with any missing parents, when it does not exist yet, and replaces a value of
// the same name.
std::error_code writeRegistryValue(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                                   const RegistryValue& value) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(rootKey(root), keyPath(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return winError(static_cast<int>(rc));
    const std::wstring name = widen(valueName);
    std::wstring text;
    DWORD type = REG_SZ;
    switch (value.type) {
        case RegistryType::sz: text = widen(value.text); break;
        case RegistryType::expandSz:
            type = REG_EXPAND_SZ;
            text = widen(value.text);
            break;
        // A number is written and the key closed right here, since the shared ending below sends
        // only `text`.
        case RegistryType::dword: {
            const DWORD number = value.number;
            rc = ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                  sizeof number);
            ::RegCloseKey(key);
            return rc == ERROR_SUCCESS ? std::error_code() : winError(static_cast<int>(rc));
        }
        case RegistryType::multiSz:
            type = REG_MULTI_SZ;
            for (const std::string& t : value.texts) {
                text += widen(t);
                text += L'\0';
            }
            break;
        case RegistryType::other:
            ::RegCloseKey(key);
            return winError(kErrInvalidParameter);
    }
    // An empty list gets two terminators in all, while "a" and "bc" become "a\0bc\0" plus the one
    // added next.
    if (value.type == RegistryType::multiSz && value.texts.empty()) text += L'\0';
    text += L'\0';  // the terminator (for a list: the empty string that ends it)
    // The size is in bytes and includes the terminators, which the registry stores as given: "abc"
    // is 4 units, 8 bytes.
    rc = ::RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::error_code() : winError(static_cast<int>(rc));
}

}  // namespace platform
