// Windows Installer packages on Windows: msi.dll reads the Property table of
// the package by its path (the descriptor's own path now), read-only.
#include "platform/win32/win32.h"

#include <msi.h>
#include <msiquery.h>

#include "platform/msi.h"

namespace platform {

using namespace win32;

namespace {

struct MsiOwned {
    MSIHANDLE h = 0;
    ~MsiOwned() {
        if (h) ::MsiCloseHandle(h);
    }
};

std::string msiProperty(MSIHANDLE view, const std::string& property) {
    MsiOwned params;
    params.h = ::MsiCreateRecord(1);
    if (!params.h || ::MsiRecordSetStringW(params.h, 1, widen(property).c_str()) != ERROR_SUCCESS) return {};
    std::string value;
    if (::MsiViewExecute(view, params.h) == ERROR_SUCCESS) {
        MsiOwned row;
        if (::MsiViewFetch(view, &row.h) == ERROR_SUCCESS) {
            DWORD size = 0;
            wchar_t empty[1] = {};
            UINT rc = ::MsiRecordGetStringW(row.h, 1, empty, &size);
            if (rc == ERROR_MORE_DATA || rc == ERROR_SUCCESS) {
                std::wstring text(size + 1, L'\0');
                DWORD got = size + 1;
                if (::MsiRecordGetStringW(row.h, 1, text.data(), &got) == ERROR_SUCCESS) {
                    text.resize(got);
                    value = narrow(text);
                }
            }
        }
    }
    ::MsiViewClose(view);
    if (value.size() >= 1024) value.clear();
    return value;
}

}  // namespace

bool readMsiProperties(int fd, const std::vector<std::string>& names, std::vector<std::string>& values) {
    values.clear();
    const HANDLE h = handleOf(fd);
    std::filesystem::path path;
    if (h == INVALID_HANDLE_VALUE || finalPathOfHandle(h, path) != 0) return false;
    MsiOwned db;
    if (::MsiOpenDatabaseW(systemPath(path).c_str(), MSIDBOPEN_READONLY, &db.h) != ERROR_SUCCESS) return false;
    MsiOwned view;
    // The name is a parameter of the query, never part of its text.
    if (::MsiDatabaseOpenViewW(db.h, L"SELECT `Value` FROM `Property` WHERE `Property`=?", &view.h) !=
        ERROR_SUCCESS) {
        // A package without a Property table has none of the properties.
        values.assign(names.size(), std::string());
        return true;
    }
    for (const std::string& name : names) values.push_back(msiProperty(view.h, name));
    return true;
}

}  // namespace platform
