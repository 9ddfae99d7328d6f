// A program under test run as a child process on pipes: its standard output and error are
// gathered apart, its standard input can be written to or closed, and it can be signalled.
// Every wait has a deadline, so a program that hangs fails the test instead of stalling it, and
// a child still running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProgram {
  public:
    struct Options {
        std::vector<std::string> env;  // NAME=value entries added to the test's environment
        std::string cwd;               // working directory; "" keeps the test's
        std::chrono::milliseconds deadline{20000};  // for each wait
    };

    ChildProgram(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProgram(const std::vector<std::string>& argv) : ChildProgram(argv, Options{}) {}
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until standard output holds prefix followed by a decimal number; that number's
    // digits, or "" at the deadline or the end of the output.
    std::string waitForNumberAfter(const std::string& prefix);
    // Reads until standard output holds text after position from; false at the deadline.
    bool waitForText(const std::string& text, size_t from = 0);

    void write(const std::string& text);
    void closeInput();
    void signal(int sig);
    // The exit status (128 + the signal for a killed child) once it has ended, -1 at the
    // deadline. Everything it wrote has been read by then.
    int waitExit();

    const std::string& output() const { return out_.text; }
    const std::string& errors() const { return err_.text; }

  private:
    struct Stream {
        int fd = -1;
        std::string text;
    };
    // Reads what is waiting on either stream for at most timeoutMs; false once both ended.
    bool readSome(int timeoutMs);

    Options options_;
    pid_t pid_ = -1;
    int in_ = -1;
    Stream out_;
    Stream err_;
    int status_ = -1;
};
