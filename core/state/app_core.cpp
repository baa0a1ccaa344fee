#include "core/state/app_core.hpp"

#include "core/net/http_client.hpp"
#include "core/platform/files.hpp"

namespace corvanta {

AppCore::AppCore(Identity identity, std::filesystem::path data_folder, Database database, AppConfig settings)
    : device_id(std::move(identity.device_id)),
      fingerprint(std::move(identity.fingerprint)),
      signing_key(identity.key),
      temp_dir(data_folder / "temp"),
      data_dir(std::move(data_folder)),
      http_client(std::make_shared<HttpClient>()),
      db(std::move(database)),
      config(std::move(settings)) {}

Result<std::shared_ptr<AppCore>> open_app_core(std::filesystem::path data_dir) {
  // The folder holds the private key: only its owner may enter it.
  if (auto r = platform::create_dirs(data_dir, 0700); !r) return fail(r.error());
  if (auto r = platform::create_dirs(data_dir / "temp", 0700); !r) return fail(r.error());

  auto identity = load_or_create_identity(data_dir);
  if (!identity) return fail(identity.error());

  auto database = open_database(data_dir);
  if (!database) return fail(database.error());

  // Defaults are worked out first, on every start, then replaced by a usable stored record.
  AppConfig settings = default_config(data_dir);
  if (auto stored = load_config(*database)) settings = std::move(*stored);

  if (!settings.savePath.empty()) (void)platform::create_dirs(settings.savePath);

  return std::make_shared<AppCore>(std::move(*identity), std::move(data_dir), std::move(*database), std::move(settings));
}

AppConfig config_snapshot(const AppCore& core) { return core.config.snapshot(); }

}  // namespace corvanta
