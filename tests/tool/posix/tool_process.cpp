/*
 * Runs a program as a child process with its standard error in a file and its standard output in a
 * file, closed, or on a pipe without a reader. The redirections are collected as spawn file
 * actions, which take effect in the child only. The output files are read after the child has
 * ended, so the text is complete.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "test_env.h"

extern char** environ;

namespace qvj::test {

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, StdoutMode mode) {
    ProgramRun run;
    const std::filesystem::path folder = freshFolder("stdout");
    const std::filesystem::path outputFile = folder / "out.txt";
    const std::filesystem::path errorFile = folder / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipeEnds[2] = {-1, -1};
    switch (mode) {
        case StdoutMode::File:
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case StdoutMode::Closed:
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            break;
        case StdoutMode::BrokenPipe:
            // Close-on-exec keeps the original pipe ends out of the program; the duplicate made on
            // standard output does not inherit the flag and stays open there.
            if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
            ::close(pipeEnds[0]);  // the reader is gone before anything is written
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
            break;
    }
    // All texts are in place before pointers to them are taken, because a later insertion could
    // move the strings and leave argv dangling.
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed whether or not the spawn worked.
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    if (spawned != 0) return run;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so only that error is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as 128 plus its number, as shells do: SIGPIPE, 13, gives 141.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The other modes never create out.txt, so their output stays empty.
    if (mode == StdoutMode::File) run.output = read(outputFile);
    run.errors = read(errorFile);
    return run;
}

std::filesystem::path toolFixture(const std::string& name) {
    return binaryFolder() / ("tool-fixture-" + name);
}

std::filesystem::path toolProgram(const std::string& fixture) {
    return toolFixture(fixture) / "QVJ2534Config";
}

}  // namespace qvj::test
