#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel64test {

static void ReadBoth(int fd_out, int fd_err, std::string &out, std::string &err) {
    struct pollfd fds[2] = {{fd_out, POLLIN, 0}, {fd_err, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
                continue;
            }
            (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        }
    }
}

RunResult Run(const std::vector<std::string> &argv, const std::string &cwd) {
    RunResult result;
    int pipe_out[2], pipe_err[2];
    if (pipe(pipe_out) != 0 || pipe(pipe_err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        int fd_null = open("/dev/null", O_RDONLY);
        dup2(fd_null, 0);
        dup2(pipe_out[1], 1);
        dup2(pipe_err[1], 2);
        close(pipe_out[0]);
        close(pipe_err[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_out[1]);
    close(pipe_err[1]);
    ReadBoth(pipe_out[0], pipe_err[0], result.out, result.err);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

RunResult RunCompiler(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv{QEL64_COMPILER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel64test.XXXXXX").string();
    char *made = mkdtemp(tmpl.data());
    path = made ? made : "";
}

TempDir::~TempDir() {
    if (path.empty())
        return;
    std::error_code ec;
    /* Tests may leave read-only folders behind; make them writable first. */
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int I32At(const std::string &bytes, size_t offset) {
    unsigned value = 0;
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return static_cast<int>(value);
}

unsigned U16At(const std::string &bytes, size_t offset) {
    return static_cast<unsigned char>(bytes.at(offset)) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes.at(offset + 1))) << 8);
}

} // namespace qel64test
