#include "pg_uri.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace quorvel::board {

namespace {

// libpq's lists, such as host=db1,db2, with an empty item where two commas
// meet.
std::vector<std::string> comma_separated(const std::string& list) {
  std::vector<std::string> items;
  for (std::size_t from = 0;;) {
    const auto comma = list.find(',', from);
    items.push_back(list.substr(from, comma - from));
    if (comma == std::string::npos) {
      return items;
    }
    from = comma + 1;
  }
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(&text[i + 1], &text[i + 3], byte, 16).ptr == &text[i + 3]) {
      decoded += static_cast<char>(byte);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

Wanted wanted_by(std::string_view attributes, Wanted fallback) {
  if (attributes == "read-write" || attributes == "primary") {
    return Wanted::primary;
  }
  if (attributes == "read-only" || attributes == "standby") {
    return Wanted::standby;
  }
  if (attributes == "prefer-standby") {
    return Wanted::prefer_standby;
  }
  return attributes == "any" ? Wanted::any : fallback;
}

std::string Server::name() const {
  return (host.empty() ? hostaddr.empty() ? std::string("the local socket") : hostaddr : host) +
         (port.empty() ? "" : " port " + port);
}

// A single port stands for every host's, as in libpq.
UriParts parts_of(const std::string& uri) {
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  if (options == nullptr) {
    throw std::runtime_error("the PostgreSQL URI is malformed");
  }
  UriParts parts;
  std::string hosts;
  std::string addresses;
  std::string ports;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    const std::string_view keyword = option->keyword;
    if (keyword == "host") {
      hosts = option->val;
    } else if (keyword == "hostaddr") {
      addresses = option->val;
    } else if (keyword == "port") {
      ports = option->val;
    } else if (keyword == "target_session_attrs") {
      parts.session_attributes = option->val;
    } else {
      parts.settings.emplace_back(option->keyword, option->val);
    }
  }
  PQconninfoFree(options);
  const auto host_list = comma_separated(hosts);
  const auto address_list = comma_separated(addresses);
  const auto port_list = comma_separated(ports);
  const std::size_t count = std::max(host_list.size(), address_list.size());
  for (std::size_t i = 0; i < count; ++i) {
    parts.servers.push_back({i < host_list.size() ? host_list[i] : "",
                             i < address_list.size() ? address_list[i] : "",
                             port_list.size() == 1  ? port_list[0]
                             : i < port_list.size() ? port_list[i]
                                                    : ""});
  }
  return parts;
}

std::string masked(std::string uri) {
  const auto authority = uri.find("://");
  const auto user_end = uri.rfind('@');
  if (authority != std::string::npos && user_end != std::string::npos && user_end > authority) {
    const auto colon = uri.find(':', authority + 3);
    if (colon < user_end) {
      uri.replace(colon + 1, user_end - colon - 1, "***");
    }
  }
  for (auto from = uri.find('?'); from != std::string::npos; from = uri.find('&', from)) {
    ++from;
    const auto equals = uri.find('=', from);
    const auto end = std::min(uri.find('&', from), uri.size());
    if (equals < end &&
        percent_decoded(std::string_view(uri).substr(from, equals - from)) == "password") {
      uri.replace(equals + 1, end - equals - 1, "***");
    }
  }
  return uri;
}

std::string describe(const std::string& uri) {
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  if (options == nullptr) {
    throw std::runtime_error("the PostgreSQL URI " + masked(uri) +
                             " is malformed: check its %-escapes and the names of its parameters");
  }
  PQconninfoFree(options);
  const UriParts parts = parts_of(uri);
  std::string database = "(default)";
  for (const auto& [keyword, value] : parts.settings) {
    if (keyword == "dbname") {
      database = value;
    }
  }
  std::string servers;
  for (const Server& server : parts.servers) {
    servers += (servers.empty() ? "" : ", ") + server.name();
  }
  return "PostgreSQL database " + database + " on " + servers;
}

}  // namespace quorvel::board
