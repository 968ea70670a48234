#include "passwords/strength_worker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

extern char** environ;

namespace kelvara {
namespace {

struct WorkerRun {
    int exit_status = -1;
    std::string output;
};

// Starts the worker program the way the program starts itself and feeds it `input`.
WorkerRun run_worker(const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = KELVARA_SCORE_WORKER_HELPER;
    std::string worker_switch(kPasswordScoreWorkerSwitch);
    char* const argv[] = {program.data(), worker_switch.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Small inputs fit the pipe buffer, so writing everything first cannot block.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    WorkerRun run;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Four-byte characters (U+1F600 …) in a scattered order, 4·n bytes.
std::string scattered_emoji(unsigned n) {
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned c = 0x1F600 + (i * 37) % 100;
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    return text;
}

TEST(StrengthWorker, ProtocolThroughTheRealProcess) {
    const struct {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"empty", "", "0\n"},
        {"401 bytes", std::string(401, 'a'), ""},
        {"4000 bytes", std::string(4000, 'x'), ""},
        {"invalid UTF-8", "abc\xff\xfe", ""},
        {"101 characters", repeat("ä", 101), ""},
        {"weak", "password", "0\n"},
        {"strong", "tR7#qL9!vX2@mK5$wZ8&", "4\n"},
        {"100 four-byte characters", scattered_emoji(100), "any score"},
    };
    for (const auto& c : cases) {
        const WorkerRun run = run_worker(c.input);
        EXPECT_EQ(run.exit_status, 0) << c.name;
        if (c.output == "any score") {
            ASSERT_EQ(run.output.size(), 2u) << c.name;
            EXPECT_TRUE(run.output[0] >= '0' && run.output[0] <= '4' && run.output[1] == '\n') << c.name;
        } else {
            EXPECT_EQ(run.output, c.output) << c.name;
        }
    }
}

TEST(StrengthWorker, RefusalTexts) {
    EXPECT_EQ(score_worker_input(std::string(401, 'a')).error(), "Prüfeingabe zu groß");
    EXPECT_EQ(score_worker_input("\xC3").error(), "Ungültige Prüfeingabe");
    EXPECT_EQ(score_worker_input(std::string(101, 'a')).error(), "Prüfeingabe zu lang");
    EXPECT_EQ(score_worker_input(""), 0);
}

}  // namespace
}  // namespace kelvara
