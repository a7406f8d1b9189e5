#include "main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_plane/local/run.hpp"
#include "core/env.hpp"
#include "core/env_config.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "http/grpc_library.hpp"
#include "roles.hpp"
#include "shutdown.hpp"

namespace asio = boost::asio;

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel_native";

void log_process_failure(const Error& error) {
  log::error(kTarget, "ostrel process failed", {{"error", error.to_string()}});
}

void log_local_runtime_failure(const Error& error) {
  log::error(kTarget, "local actor runtime failed", {{"error", error.to_string()}});
}

// A host started by the development runtime serves one actor: its end is a
// failure of that actor, which the runtime reports and recovers from, not of
// the runtime. Under the development mode's target, so its default filter
// shows it.
void log_local_host_failure(const Error& error) {
  log::warn("ostrel::dev::host", "local actor host stopped", {{"error", error.to_string()}});
}

bool is_host_role() {
  Result<std::string> role = process_role();
  return role && (*role == "host" || *role == "spare");
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Runs the chosen role to its end and returns its result.
asio::awaitable<Status> run_role(Cli cli, bool development_log_mode) {
  (void)development_log_mode;
  if (cli.dev) {
    co_return co_await control_plane::local::run(std::move(*cli.dev), shutdown_signal());
  }
  CO_TRY(auto role, process_role());
  co_return co_await run_process_role(role, shutdown_signal());
}

// `claimed` is the claim of the ready descriptor made at entry (dev only).
asio::awaitable<int> async_main(Cli cli, Status claimed) {
  const bool development_log_mode = cli.dev.has_value() || env_var("OSTREL_LOG_MODE") == "development";
  if (auto installed = log::install(development_log_mode); !installed) {
    std::cerr << "Unable to install global subscriber: " << installed.error().to_string() << std::endl;
    exit_now(101);
  }

  const bool dev_command = cli.dev.has_value();
  Status result = std::move(claimed);
  if (result) result = co_await run_role(std::move(cli), development_log_mode);
  if (!result) {
    if (development_log_mode && !dev_command && is_host_role()) {
      log_local_host_failure(result.error());
    } else if (development_log_mode) {
      log_local_runtime_failure(result.error());
    } else {
      log_process_failure(result.error());
    }
    exit_now(1);
  }
  co_return 0;
}

}  // namespace

std::string quoted_literal(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex_digit(c >> 4);
          out += hex_digit(c);
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> process_role() {
  auto role = env_var("OSTREL_PROCESS_ROLE").value_or("host");
  if (role == "host" || role == "spare" || role == "control_plane") return role;
  return fail("unsupported OSTREL_PROCESS_ROLE " + quoted_literal(role), ErrorKind::invalid_input);
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  CLI::App app{"Runs TypeScript and Python actors, locally or in the cloud", kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
  app.require_subcommand(0, 1);
  auto* dev = app.add_subcommand("dev", "Start local actors with persistent file storage");
  auto read_dev = control_plane::local::declare_dev_options(*dev);
  // The dev options, and their environment variables, are read when `dev`
  // is on the command line and only then: a subcommand with a callback of
  // its own is processed when its own parse completes.
  dev->parse_complete_callback([] {});
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("subcommand", help_topics);

  // A flag takes no value: "--watch=..." is an invalid command line.
  bool in_dev = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "dev") in_dev = true;
    if (in_dev && args[i].starts_with("--watch=")) {
      return CliExit{2, "error: unexpected value '" + args[i].substr(8) +
                            "' for '--watch' found; no more were expected\n\nFor more information, try '--help'.\n"};
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::CallForVersion&) {
    return CliExit{0, app.version() + "\n"};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return CliExit{0, app.help()};
    std::string msg = std::string("error: ") + e.what() + "\n\nFor more information, try '--help'.\n";
    return CliExit{2, msg};
  }
  if (help->parsed()) {
    if (!help_topics.empty() && help_topics.front() == "dev") return CliExit{0, dev->help(app.get_name())};
    // The program's own help: app.help() would hand over to the subcommand
    // just parsed, which is `help` itself.
    return CliExit{0, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)};
  }
  Cli cli;
  if (dev->parsed()) cli.dev = read_dev();
  return cli;
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  // The command line is read, and the ready descriptor claimed, before the
  // runtime exists: its epoll and event descriptors could otherwise take the
  // number `--ready-fd` names.
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    (exit->status == 0 ? std::cout : std::cerr) << exit->output << std::flush;
    return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));
  Status claimed = cli.dev ? control_plane::local::claim_ready_descriptor(cli.dev->ready_fd) : Status();

  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> workers;
  // A bad thread count is reported like any other setting, once logging
  // is installed; the process runs on one thread meanwhile.
  Result<unsigned> io_threads = config::io_threads(config::EnvSource::process());
  if (!io_threads && claimed) claimed = fail(std::move(io_threads).error());
  const unsigned threads = io_threads.value_or(1);
  std::promise<int> done;
  auto finished = done.get_future();
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
    asio::co_spawn(*io, async_main(std::move(cli), std::move(claimed)), [&done, guard](std::exception_ptr ep, int status) mutable {
      guard.reset();
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ostrel: main task failed: %s\n", e.what());
        }
        status = 1;
      }
      done.set_value(status);
    });
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  int status = finished.get();
  io->stop();
  for (auto& t : workers) t.join();
  io.reset();
  // The roles' gRPC clients and servers are gone (the storage channel kept
  // for the whole process is let go of by the shutdown); their background
  // work must end before the exit handlers free OpenSSL's state.
  http::shutdown_grpc();
  return status;
}

}  // namespace ostrel
