#pragma once
// The S3 client's settings: the environment variables of its storage kinds, read here and nowhere
// else, each at every call.

#include <string>

namespace nilvo::s3 {

// The Azure storage emulator of an Azure profile with allow_http (the profile's account, key
// and endpoint are then not used):
//   NILVO_AZURE_EMULATOR_URL      blob endpoint, account path included
//                                 default http://127.0.0.1:10000/devstoreaccount1
//   NILVO_AZURE_EMULATOR_ACCOUNT  default devstoreaccount1
//   NILVO_AZURE_EMULATOR_KEY      default the emulator's published development key
// Each when set and not blank (trimmed), else the default.
std::string azure_emulator_url_setting();
std::string azure_emulator_account_setting();
std::string azure_emulator_key_setting();
// Google Cloud Storage: the JSON API base and the OAuth token endpoint.
//   NILVO_GCS_STORAGE_URL  default https://storage.googleapis.com (a profile's endpoint wins)
//   NILVO_GCS_TOKEN_URL    default https://oauth2.googleapis.com/token
std::string gcs_storage_url_setting();
std::string gcs_token_url_setting();

}  // namespace nilvo::s3
