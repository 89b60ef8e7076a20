/*
 * Resolves each storage setting on its own: the environment variable when it holds a value,
 * otherwise the built-in default.
 */
#include "s3/settings.hpp"

#include "core/env.hpp"

namespace nilvo::s3 {

std::string azure_emulator_url_setting() {
  return core::env::get_nonempty("NILVO_AZURE_EMULATOR_URL").value_or("http://127.0.0.1:10000/devstoreaccount1");
}

// Independent of the URL setting: the default URL carries its own account path, which changing the
// account alone does not alter.
std::string azure_emulator_account_setting() {
  return core::env::get_nonempty("NILVO_AZURE_EMULATOR_ACCOUNT").value_or("devstoreaccount1");
}

std::string azure_emulator_key_setting() {
  return core::env::get_nonempty("NILVO_AZURE_EMULATOR_KEY")
      .value_or("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==");
}

std::string gcs_storage_url_setting() {
  return core::env::get_nonempty("NILVO_GCS_STORAGE_URL").value_or("https://storage.googleapis.com");
}

std::string gcs_token_url_setting() {
  return core::env::get_nonempty("NILVO_GCS_TOKEN_URL").value_or("https://oauth2.googleapis.com/token");
}

}  // namespace nilvo::s3
