#pragma once
// An engine that is registered with the scripted server, with helpers for requests.

#include "harness.hpp"

namespace kestro::test {

inline const Permissions kDefaults{true, false, true};

inline json connect_msg(const std::string& sid, json fields) {
  fields["type"] = "connect";
  fields["sid"] = sid;
  return fields;
}

struct Rig : EngineRig {
  std::shared_ptr<ServerConn> c;

  EngineConfig cfg() {
    auto c = config();
    c.default_perms = kDefaults;
    return c;
  }
  void up(EngineConfig config, json registered = json{{"type", "registered"}, {"ice_servers", json::array()}}) {
    start(std::move(config));
    c = connect(registered);
    ASSERT_TRUE(c);
  }
  // Commands are taken in order: once the password event of this command arrives,
  // every earlier command has been handled.
  std::string probe() {
    send(command::RegeneratePassword{});
    password = log.expect<event::Password>().password;
    return password;
  }
  // Frames are handled in order too.
  void frame_probe() {
    c->send(json{{"type", "update_now"}});
    log.expect<event::UpdateNow>();
  }
  // Starts a session that is accepted automatically (auto-accept on).
  std::shared_ptr<FakeSession> session(const std::string& sid) {
    c->send(connect_msg(sid, {{"from", "viewer"}, {"password", password}}));
    EXPECT_EQ(log.expect<event::SessionStarted>().sid, sid);
    EXPECT_EQ(log.expect<event::PermissionsChanged>().perms, kDefaults);
    return sessions->last();
  }
  // Starts a session through a waiting request and the local user's accept.
  std::shared_ptr<FakeSession> accepted_session(const std::string& sid, Permissions perms) {
    c->send(connect_msg(sid, {{"from", "viewer"}, {"password", password}}));
    EXPECT_EQ(log.expect<event::Request>(), (event::Request{sid, "viewer"}));
    send(command::Accept{sid, perms});
    EXPECT_EQ(log.expect<event::SessionStarted>(), (event::SessionStarted{sid, "viewer"}));
    EXPECT_EQ(log.expect<event::PermissionsChanged>().perms, perms);
    auto s = sessions->last();
    EXPECT_TRUE(s && s->sid() == sid);
    return s;
  }
};

}  // namespace kestro::test
