#pragma once
// kelvara-mcp as a child of a benchmark: its standard input and output on pipes. Closing the
// input ends it; the destructor waits for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

class McpChild {
public:
    // `env` null: the benchmark's own environment.
    explicit McpChild(char** env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(KELVARA_MCP_BINARY), nullptr};
        if (::posix_spawn(&pid_, KELVARA_MCP_BINARY, &actions, nullptr, argv, env ? env : environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~McpChild() {
        ::close(to_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(from_);
    }
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    pid_t pid() const { return pid_; }
    int to() const { return to_; }
    int from() const { return from_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};
