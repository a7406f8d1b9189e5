// What the development runtime opens before the local control plane is
// assembled, over real files: the local directory bucket, the runtime
// storage and access, the SQLite trace store and the local host store with
// the local sandbox provider. A copy of the Python fixture project is built
// with the SDK stand-in's build tool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "bucket/access/runtime_access.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/local/assembly.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "sandbox/local/provider.hpp"
#include "sandbox/local/runtime.hpp"
#include "sandbox/local_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::control_plane::local::testing {

namespace fs = std::filesystem;

// The local parts of one run.
struct LocalParts {
  LocalContext context;
  std::shared_ptr<sandbox::local::LocalSandboxProvider> provider;
};

inline boost::asio::awaitable<Result<LocalParts>> open_local_parts(fs::path project, fs::path data) {
  auto executor = co_await boost::asio::this_coro::executor;
  const fs::path objects = data / "objects";
  fs::create_directories(objects);
  auto clock = std::make_shared<clock::SystemClock>();
  auto storage =
      std::make_shared<bucket::runtime::RuntimeStorage>(std::make_shared<bucket::FileBucket>(objects), clock);
  CO_TRY(auto access, bucket::access::RuntimeAccess::create(bucket::FileLocation{objects}, bucket::PersistenceConfig{}));
  auto persistence = std::make_shared<request_traces::persistence::sqlite::SqliteTracePersistence>(
      (data / "request-traces.sqlite3").string());
  CO_TRY(auto traces, co_await request_traces::TraceStore::open(persistence));
  CO_TRY(auto store, co_await sandbox::local_store::LocalHostStore::open(
                         data / std::string(sandbox::local_store::kStoreFileName)));
  sandbox::local::LocalRuntimeOptions options;
  options.program = "/bin/false";  // no test here starts a host
  options.working_directory = project;
  sandbox::local::LocalRuntime runtime(executor, std::move(store), std::move(options));
  LocalParts parts{
      LocalContext{std::string(kLocalRegion), std::move(traces), storage,
                   std::make_shared<const bucket::access::RuntimeAccess>(std::move(access))},
      std::make_shared<sandbox::local::LocalSandboxProvider>(runtime, project, storage, clock)};
  co_return parts;
}

// Opens the parts and assembles the local control plane over them.
inline boost::asio::awaitable<Result<LocalControlPlane>> assemble_local(DevOptions options, fs::path project,
                                                                        fs::path data, async::CancellationToken run,
                                                                        std::optional<LocalParts>* kept) {
  CO_TRY(LocalParts parts, co_await open_local_parts(project, data));
  kept->emplace(parts);
  co_return co_await assemble_service(std::move(options), std::move(project), "http://127.0.0.1:7100",
                                      std::move(data), parts.context, parts.provider, std::move(run));
}

// A copy of the Python fixture project in a fresh directory, its data
// directory beside it, and the SDK stand-in on PYTHONPATH.
class LocalProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.path());
    project_ = root_ / "project";
    data_ = root_ / "data";
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "tests/sdk/fixtures/projects/py", project_, fs::copy_options::recursive);
    fs::create_directories(data_);
  }

  DevOptions options() const {
    DevOptions o;
    o.entrypoint = "src/actors.py";
    return o;
  }

  // The build directories of the project "local".
  std::size_t builds() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(data_ / "code" / "local", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  ostrel::testing::ScopedEnv env_{{{"PYTHONPATH", std::string(OSTREL_SOURCE_DIR) + "/sdk/python"},
                                   {"PYTHONDONTWRITEBYTECODE", "1"},
                                   {"OSTREL_PYTHON", std::nullopt},
                                   {"OSTREL_SOCKET_MAX_CONNECTIONS", std::nullopt},
                                   {"OSTREL_HOST_IDLE_TIMEOUT_MS", std::nullopt}}};
  ostrel::testing::TempDir temp_{"ostrel-local-assembly"};
  fs::path root_, project_, data_;
};

}  // namespace ostrel::control_plane::local::testing
