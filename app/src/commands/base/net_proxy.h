// The proxy a download goes through, under the names the model downloads and the updater's
// command use. The lookup itself (environment first, then the desktop's reachable web proxy)
// lives in common/net, where the firmware download and the sidecars reach it too.
#pragma once

#include "net/proxy.h"

namespace commands::net_proxy {

using net::proxy::download_proxy_args;
using net::proxy::download_proxy_env;
using net::proxy::parse_scutil_proxy;
using net::proxy::proxy_env_set;
using net::proxy::proxy_from_args;
using net::proxy::proxy_reachable;
using net::proxy::ProxyEndpoint;
using net::proxy::ProxySource;
using net::proxy::render_gnome_proxy;
using net::proxy::scutil_value;
using net::proxy::set_proxy_source;
using net::proxy::system_proxy_listing;
using net::proxy::system_proxy_url_cmd;

}  // namespace commands::net_proxy
