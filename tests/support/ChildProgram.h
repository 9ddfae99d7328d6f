// A program under test run as a child process, the one way tests start programs; or a function
// of the test run in a forked copy of the test process, for code that must run under limits the
// test itself cannot take (a small file-size limit, say). On pipes its standard output and
// error are gathered apart (or the error into the output, in order); on a pseudo-terminal of
// 100 x 40, as an operator runs it, all three are the terminal, whose mode can be read, also
// after the program has ended. CR LF line ends can be gathered as LF. Its input can be typed to
// or closed, its output closed under it, and it can be signalled. Output is read only inside
// the calls below, so a test waits through them; every wait has a deadline, so a program that
// hangs fails the test instead of stalling it, and a child still running when the object goes
// is killed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class ChildProgram {
  public:
    enum class Console {
        kPipes,     // standard input, output and error on pipes
        kTerminal,  // all three on one pseudo-terminal
    };
    struct Options {
        Console console = Console::kPipes;
        bool errorsToOutput = false;  // pipes: standard error into the output pipe
        // CR bytes left out, so that CR LF reads as LF: a terminal ends every line so, and posctl
        // writes CR LF itself.
        bool dropCarriageReturns = false;
        std::vector<std::string> env;  // NAME=value, each replacing NAME in the test's environment
        std::string cwd;               // working directory; "" keeps the test's
        std::chrono::milliseconds deadline{20000};  // for each wait
        // Bytes of output kept; the rest is still read, so the program never blocks on it.
        std::size_t keptOutput = static_cast<std::size_t>(-1);
    };

    ChildProgram(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProgram(const std::vector<std::string>& argv) : ChildProgram(argv, Options{}) {}
    // body runs in the copy, with the test's signal handling and mask, and its return value is
    // the exit status. Meant for a test that runs no threads of its own at the time: the copy
    // has only the thread that forked it.
    ChildProgram(const std::function<int()>& body, const Options& options);
    explicit ChildProgram(const std::function<int()>& body) : ChildProgram(body, Options{}) {}
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Takes in what the program has written so far, without waiting.
    void readAvailable();
    // Reads the output until done() holds (asked before each read); false at the deadline.
    bool waitUntil(const std::function<bool()>& done);
    // Reads until the output holds text after position from; false at the deadline.
    bool waitForText(const std::string& text, std::size_t from = 0);
    // Reads until the output holds prefix followed by a decimal number; that number's digits,
    // or "" at the deadline or the end of the output.
    std::string waitForNumberAfter(const std::string& prefix);

    // Writes text to the program's input (on a terminal: types it); false unless all of it went.
    bool type(const std::string& text);
    // Pipes: the program reads the end of its input.
    void closeInput();
    // Stops reading the program's output: its next write fails (SIGPIPE on pipes).
    void closeOutput();
    void signal(int sig);

    // True once the program has ended; takes in its output meanwhile, without waiting.
    bool exited();
    // Waits for the end; then exitStatus(), or -1 at the deadline. Everything the program wrote
    // has been read by then.
    int waitExit();
    // As the shell reports it: the exit status, or 128 + the signal that ended the program;
    // -1 while it runs.
    int exitStatus() const { return status_; }
    // The signal that ended the program; 0 when it exited by itself or still runs.
    int endSignal() const { return endSignal_; }

    // The terminal's mode now, read from the master side; initialTerminalMode() is the mode it
    // was started in.
    termios terminalMode() const;
    const termios& initialTerminalMode() const { return initialMode_; }

    // The descriptor the output arrives on, to poll beside others; -1 once it has ended.
    int outputFd() const { return out_.fd; }
    const std::string& output() const { return out_.text; }
    const std::string& errors() const { return err_.text; }

  private:
    // Forks with the console of the options; inChild runs in the child and never returns.
    void start(const std::function<void()>& inChild);

    struct Stream {
        int fd = -1;
        std::string text;
    };
    // Reads once from each output stream that has bytes (or its end) within timeoutMs; false
    // when none had. Sleeps timeoutMs when both have ended.
    bool readSome(int timeoutMs);
    // Takes one read's bytes into s, or ends s; false when nothing came.
    bool readInto(Stream* s);
    void endStream(Stream* s);
    void reap(int waitStatus);

    Options options_;
    pid_t pid_ = -1;
    int in_ = -1;      // pipes only; a terminal is typed at through out_.fd
    int master_ = -1;  // the terminal's master side, kept until the end to read its mode
    Stream out_;
    Stream err_;
    termios initialMode_{};
    int status_ = -1;
    int endSignal_ = 0;
};
