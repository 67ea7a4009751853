// Stand-in of the platform's package-information library. A
// package-information file is text with one "key=value" per line; the
// package name is the value of the key "name".
#include "tamsel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern "C" int pkg_get_name(const char *info_path, char *name, size_t len)
{
	if (!info_path || !name || len == 0)
		return EINVAL;
	int fd = open(info_path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	std::string text;
	char buf[512];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0) {
			int err = errno;
			close(fd);
			return err;
		}
		if (n == 0)
			break;
		text.append(buf, (size_t)n);
		if (text.size() > 65536)
			break;
	}
	close(fd);

	size_t pos = 0;
	while (pos < text.size()) {
		size_t eol = text.find('\n', pos);
		if (eol == std::string::npos)
			eol = text.size();
		std::string line = text.substr(pos, eol - pos);
		pos = eol + 1;
		if (line.compare(0, 5, "name=") != 0)
			continue;
		std::string value = line.substr(5);
		if (value.empty())
			return EINVAL;
		if (value.size() >= len)
			return ENAMETOOLONG;
		memcpy(name, value.c_str(), value.size() + 1);
		return 0;
	}
	return EINVAL;
}
