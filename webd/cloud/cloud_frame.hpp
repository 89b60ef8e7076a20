#pragma once
// What every hosted-cloud route shares: the request's own client. Its POST routes have the
// frame of webd/shell/post_route.hpp.

#include "cloud/client.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/post_route.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace nilvo::webd {

// A fresh client for one request or job (it reads the settings file: on the blocking pool).
inline boost::asio::awaitable<cloud::CloudClient> request_cloud_client(const WebdState& state) {
  auto building = runtime::run_blocking([url = state.signal_url] { return cloud::cloud_client(url); });
  co_return co_await std::move(building);
}

}  // namespace nilvo::webd
