#!/usr/bin/env bash
# Fails when a source file above src/platform/ includes an operating-system
# header or a library header that the Windows build replaces with a system
# facility (OpenSSL, curl, libmsi). Those belong behind src/platform/.
#
# Usage: check_os_seam.sh <source root>
set -u
root="${1:-.}"
cd "$root" || exit 2


pattern='#\s*include\s*<(unistd|fcntl|dirent|poll|signal|pwd|grp|dlfcn|termios|spawn|sched|pthread|netdb|windows|sys/[a-z_]+|linux/[a-z_]+|netinet/[a-z]+|arpa/[a-z]+|openssl/[a-z_]+|curl/[a-z_]+|libmsi)\.h>'

failed=0
while IFS= read -r hit; do
    echo "OS header above src/platform/: $hit"
    failed=1
done < <(grep -rnE "$pattern" src --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.cc' \
         | grep -v '^src/platform/' | sort)

exit "$failed"
