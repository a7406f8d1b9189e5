// Telling the launcher and the developer that the local runtime is ready:
// the ready descriptor, the banner, and the claim of `--ready-fd` at entry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "control_plane/local/local.hpp"
#include "json/writer.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace ostrel::control_plane::local {

namespace {

constexpr std::string_view kBannerReset = "\x1b[0m";

// The reset ends every active attribute, not just the last one opened, so one is enough for the
// two sequences of a title. For the same reason spans must not be nested: an inner reset would
// also end the outer style.
std::string banner_span(std::string_view opening, std::string_view text) {
  return std::string(opening) + std::string(text) + std::string(kBannerReset);
}

std::string banner_title(std::string_view text) { return banner_span("\x1b[1m\x1b[36m", text); }
std::string banner_subtitle(std::string_view text) { return banner_span("\x1b[90m", text); }
std::string banner_status(std::string_view text) { return banner_span("\x1b[1m\x1b[32m", text); }
std::string banner_label(std::string_view text) { return banner_span("\x1b[1m", text); }
std::string banner_value(std::string_view text) { return banner_span("\x1b[36m", text); }

std::string ready_descriptor_name(std::int32_t fd) { return "--ready-fd " + std::to_string(fd); }

}  // namespace

// Only the descriptor flags are touched; nothing is written and ownership stays with the number
// until `notify_launcher` takes it over.
Status claim_ready_descriptor(std::optional<std::int32_t> ready_fd) {
  if (!ready_fd) return {};
  const std::string name = ready_descriptor_name(*ready_fd);
  if (*ready_fd < 0) return fail(name + " is not an open file descriptor", ErrorKind::invalid_input);
  // Reading the flags doubles as the test for an open descriptor: for a number that is not open,
  // `fcntl` returns -1 and sets `errno`, which becomes the cause of the error.
  const int flags = ::fcntl(*ready_fd, F_GETFD);
  if (flags < 0) return fail(Error::io(name + " is not an open file descriptor", errno).with_kind(ErrorKind::invalid_input));
  // The flag is added to those just read, so any other descriptor flag survives.
  if (::fcntl(*ready_fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(Error::io("claim " + name, errno));
  return {};
}

std::string ready_descriptor(std::string_view server_url, const std::optional<std::string>& api_key,
                             std::uint64_t pid, std::string_view project_id, std::string_view region) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("apiKey");
  if (api_key) {
    w.string(*api_key);
  } else {
    // The member is written even without a key, so a reader finds the same five members each time:
    // the text then starts `{"apiKey":null,"controlPlaneUrl":`.
    w.null();
  }
  w.key("controlPlaneUrl");
  w.string(server_url);
  w.key("pid");
  w.u64(pid);
  w.key("projectId");
  w.string(project_id);
  w.key("storageRegion");
  w.string(region);
  w.end_object();
  return out;
}

// Call at most once for a descriptor: its number is closed on return and may be reused by the next
// file opened.
Status notify_launcher(std::string_view server_url, const std::optional<std::string>& api_key,
                       std::string_view region, std::string_view project_id, std::optional<std::int32_t> ready_fd) {
  if (!ready_fd) return {};
  // Ours from here on: closed on every return, so the launcher sees the end.
  sys::UniqueFd fd(*ready_fd);
  const std::string text =
      ready_descriptor(server_url, api_key, static_cast<std::uint64_t>(::getpid()), project_id, region);
  // The result is held back rather than returned at once, so that the explicit close below runs on
  // both outcomes.
  Status written = sys::write_all(fd.get(), text, "ready descriptor " + std::to_string(*ready_fd));
  // Closing by hand, not through the destructor, makes a close error visible. If both steps fail,
  // the write error is the one reported, as the earlier cause.
  Status closed = fd.close();
  if (!written) return written;
  if (!closed) return fail(std::move(closed.error()).context("close ready descriptor " + std::to_string(*ready_fd)));
  return {};
}

// Builds the text always in colour; for plain output, pass the result through `without_styles`.
// The key only selects the authentication sentence and is never printed.
std::string styled_local_ready_message(std::string_view server_url, const std::filesystem::path& data_dir,
                                       std::string_view project_id, const std::optional<std::string>& api_key) {
  std::string project_line;
  // For the project ID "local", which is also the default of the option, the line stays empty and
  // the .env block holds the URL alone. An ID of "demo" adds `OSTREL_PROJECT_ID=demo` above it.
  if (project_id != "local") {
    project_line = "     " + banner_value("OSTREL_PROJECT_ID=" + std::string(project_id)) + "\n";
  }
  const std::string authentication =
      api_key ? "     Authentication is enabled. Set OSTREL_SECRET in your backend to the same value."
              : "     Authentication is disabled. No secret is needed for local development.";
  std::string out;
  out += banner_title("ostrel") + " " + banner_subtitle("/ local");
  // The spaces after each label pad it to nine visible columns: "Ready" and "State" take four,
  // "Project" takes two. They stand outside the span, and the colour sequences have no width on
  // screen.
  out += "\n\n  " + banner_status("Ready") + "    " + std::string(server_url);
  out += "\n  " + banner_label("Project") + "  " + std::string(project_id);
  out += "\n  " + banner_label("State") + "    " + data_dir.string();
  out += "\n\n  " + banner_label("Connect your application");
  out += "\n  Keep this server running. In your application project:\n\n  " + banner_label("1. Configure your client");
  out += "\n     Paste the following into your client application's .env file.\n"
         "     This is the application that connects to this actor server.\n\n";
  out += project_line;
  out += "     " + banner_value("OSTREL_CONTROL_PLANE_URL=" + std::string(server_url)) + "\n";
  out += authentication;
  out += "\n\n  " + banner_label("2. Generate your client");
  out += "\n     " + banner_value("ostrel generate");
  out += "\n\n  Start your application backend with this .env loaded.\n";
  return out;
}

// Any other byte is copied as it is, including an ESC without a following "[".
std::string without_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // ESC "[" parameters and one final byte (a letter): a style sequence.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // For `ESC[1mReady`, `j` starts at the "1" and stops at the "m" at index 3. `i` is set to
      // that index and the loop's own increment moves on to the "R". If no letter follows, `j`
      // reaches the end and the rest of the text is dropped.
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The order of the tests sets the precedence: NO_COLOR beats CLICOLOR_FORCE, which in turn beats
// the terminal, TERM and CLICOLOR tests. With CLICOLOR_FORCE=1, output into a pipe is therefore
// coloured, unless NO_COLOR is set as well.
bool stdout_takes_colour() {
  // A variable that exists but is empty counts as not set.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("NO_COLOR")) return false;
  if (set("CLICOLOR_FORCE") && std::string_view(std::getenv("CLICOLOR_FORCE")) != "0") return true;
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  const char* clicolor = std::getenv("CLICOLOR");
  // An unset CLICOLOR leaves colour on; at this point only the exact text "0" turns it off.
  return clicolor == nullptr || std::string_view(clicolor) != "0";
}

}  // namespace ostrel::control_plane::local
