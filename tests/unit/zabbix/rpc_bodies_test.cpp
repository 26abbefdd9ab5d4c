/*
 * Compares the login body with exact texts, so spacing and member order count.
 */
#include "zabbix/rpc_bodies.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(ZabbixLoginBody, NamesTheUserMemberAsTheVersionWants) {
  EXPECT_EQ(zabbixLoginBody("Admin", "zab\"bix", "6.x"),
            R"({ "params": { "username": "Admin", "password": "zab\"bix" }, "jsonrpc": "2.0", )"
            R"("method": "user.login", "id": 0 })");
  // Only the exact text `6.x` selects `username`; `6.0`, `6.X` and an empty version all get
  // `user`.
  for (const char* version : {"5.x", "4.x", "", "6.0", "6.X"}) {
    EXPECT_EQ(zabbixLoginBody("Admin", "zabbix", version),
              R"({ "params": { "user": "Admin", "password": "zabbix" }, "jsonrpc": "2.0", )"
              R"("method": "user.login", "id": 0 })")
        << version;
  }
}

}  // namespace
}  // namespace solbrane
