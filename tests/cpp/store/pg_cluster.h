#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

// A throwaway PostgreSQL cluster of Debian's server binaries, as the Python suite's fixture makes
// it: initdb in a temporary directory, started on a free port on 127.0.0.1 with trust
// authentication, as the `postgres` user when the tests run as root; stopped and removed after.
namespace brask::store::testing {

class PgCluster {
 public:
  // The newest installed server's bin directory; none when no server is installed.
  static std::optional<std::filesystem::path> binaries() {
    std::optional<std::filesystem::path> found;
    int newest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const auto bin = entry.path() / "bin";
      const int version = std::atoi(entry.path().filename().c_str());
      if (std::filesystem::exists(bin / "initdb") && version > newest) {
        newest = version;
        found = bin;
      }
    }
    return found;
  }

  // Starts it; false when a step failed (its output is in the directory's log).
  bool start(const std::filesystem::path& bin) {
    bin_ = bin;
    char pattern[] = "/tmp/brask-pg-cpp-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    root_ = pattern;
    if (::geteuid() == 0) {
      run_as_ = "runuser -u postgres -- ";
      const passwd* user = ::getpwnam("postgres");
      if (user == nullptr || ::chown(root_.c_str(), user->pw_uid, user->pw_gid) != 0) return false;
    }
    port_ = free_port();
    const auto log = (root_ / "log").string();
    return run(fmt::format("{}{} -D {} -U postgres --auth=trust --encoding=UTF8 --locale=C "
                           "--no-sync >{} 2>&1",
                           run_as_, (bin_ / "initdb").string(), data(), log)) &&
           run(fmt::format("{}{} start -w -D {} -l {}.server -o \"-c listen_addresses=127.0.0.1 "
                           "-p {} -c unix_socket_directories='' -c fsync=off\" >>{} 2>&1",
                           run_as_, (bin_ / "pg_ctl").string(), data(), log, port_, log));
  }

  ~PgCluster() {
    if (root_.empty()) return;
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bool stop() {
    return run(fmt::format("{}{} stop -w -m fast -D {} >/dev/null 2>&1", run_as_,
                           (bin_ / "pg_ctl").string(), data()));
  }

  // Runs `sql` in `database`; false when it failed.
  bool sql(const std::string& sql, const std::string& database = "postgres") const {
    return run(fmt::format("{} -X -q -v ON_ERROR_STOP=1 -d '{}' -c \"{}\" >/dev/null 2>&1",
                           (bin_ / "psql").string(), url(database), sql));
  }

  std::string url(const std::string& database) const {
    return fmt::format("postgresql://postgres@127.0.0.1:{}/{}", port_, database);
  }

 private:
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  std::string data() const { return (root_ / "data").string(); }

  std::filesystem::path bin_;
  std::filesystem::path root_;
  std::string run_as_;
  int port_ = 0;
};

}  // namespace brask::store::testing
