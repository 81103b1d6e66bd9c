// Windows Installer packages on Linux: libmsi reads the Property table.
#include "platform/msi.h"

#include <libmsi.h>

namespace platform {
namespace {

// An absent property, a failed query and an overlong value all come back as an empty string.
std::string msiProperty(LibmsiDatabase* db, const std::string& property) {
    const std::string query = "SELECT `Value` FROM `Property` WHERE `Property`='" + property + "'";
    std::string value;
    LibmsiQuery* q = libmsi_query_new(db, query.c_str(), nullptr);
    if (!q) return value;
    if (libmsi_query_execute(q, nullptr, nullptr)) {
        if (LibmsiRecord* rec = libmsi_query_fetch(q, nullptr)) {
            // Record fields count from 1. The text belongs to the caller, so it is copied and then
            // freed with g_free().
            if (gchar* text = libmsi_record_get_string(rec, 1)) {
                value = text;
                g_free(text);
            }
            g_object_unref(rec);
        }
    }
    libmsi_query_close(q, nullptr);
    g_object_unref(q);
    // A long value is dropped, not cut: 1023 bytes are kept, 1024 give an empty string.
    if (value.size() >= 1024) value.clear();
    return value;
}

}  // namespace

bool readMsiProperties(int fd, const std::vector<std::string>& names, std::vector<std::string>& values) {
    values.clear();
    // libmsi opens by name: the descriptor's own name, never the path again.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    GError* err = nullptr;
    LibmsiDatabase* db = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err);
    if (err) g_error_free(err);
    if (!db) return false;
    // Adds one value per name, found or not, so both lists match by index. When the database does
    // not open, values stays empty.
    for (const std::string& name : names) values.push_back(msiProperty(db, name));
    g_object_unref(db);
    return true;
}

}  // namespace platform
