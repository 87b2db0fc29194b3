/*
 * Drives PluginManager through its interface with a PluginManagerInternal as the core, so a test
 * can compare the object table with the core's own list. The fixture's helpers return the
 * out-parameter and pass the HResult to component::check; tests that expect a failing HResult
 * therefore call the manager directly. TestPlugin supplies the objects to register and can be told
 * to fail when asked for its identifier.
 */
#include "api/plugin_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"

namespace zentavio::sdk::api {
namespace {

using component::IWeakReference;
using component::makeObject;
using component::Ref;
using component::S_OK;
using component::String;

// An application's plugin object: an identifier and the core plugin it wraps.
class TestPlugin final : public component::RuntimeClass<TestPlugin, IApplicationPlugin> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"zentavio.test.TestPlugin";
  TestPlugin(std::u16string_view identifier, HResult identifierResult = S_OK)
      : identifier_(identifier),
        identifierResult_(identifierResult),
        core_(std::make_shared<sdk::Plugin>(component::toStdString(identifier_))) {}

  HResult get_Identifier(StringHandle* identifier) override {
    return get(identifier, [this] {
      // A failing code throws here, and get turns it back into the HResult the caller receives.
      component::check(identifierResult_);
      return identifier_;
    });
  }
  HResult get_CorePlugin(std::shared_ptr<sdk::Plugin>* plugin) override {
    return get(plugin, [this] { return core_; });
  }

 private:
  // Must stay declared before core_: members are initialised in declaration order, and the core
  // plugin is built from this identifier.
  String identifier_;
  HResult identifierResult_;
  std::shared_ptr<sdk::Plugin> core_;
};

struct PluginManagerFixture : ::testing::Test {
  // Declared before manager so that it is destroyed after it; the manager holds only a raw pointer
  // to it.
  universal_sdk::PluginManagerInternal core{nullptr, 0};
  Ref<IPluginManagerPublicNonVirtuals> manager{makeObject<PluginManager>(&core)};

  bool registerPlugin(IApplicationPlugin* plugin) {
    bool registered = false;
    component::check(manager->RegisterPlugin(plugin, &registered));
    return registered;
  }
  bool removePlugin(std::u16string_view identifier) {
    // Starts as true so that a false result can only have been written by the call.
    bool removed = true;
    component::check(manager->RemovePlugin(String(identifier).get(), &removed));
    return removed;
  }
  Ref<IApplicationPlugin> getPlugin(std::u16string_view identifier) {
    Ref<IApplicationPlugin> plugin;
    component::check(manager->GetPlugin(String(identifier).get(), plugin.put()));
    return plugin;
  }
};

TEST_F(PluginManagerFixture, SecondObjectUnderOneIdentifierReplacesTheFirst) {
  Ref<IApplicationPlugin> first(makeObject<TestPlugin>(u"plugin"));
  Ref<IApplicationPlugin> second(makeObject<TestPlugin>(u"plugin"));
  EXPECT_TRUE(registerPlugin(first.get()));
  // The core already knows the identifier (10003) and refuses; the table keeps the object.
  EXPECT_FALSE(registerPlugin(second.get()));
  EXPECT_EQ(getPlugin(u"plugin"), second);
  // The refused second registration leaves the core with a plugin under this identifier, although
  // the table now holds the other object.
  EXPECT_NE(core.getPlugin("plugin"), nullptr);
}

TEST_F(PluginManagerFixture, IdentifiersDifferingInCaseAreTwoEntries) {
  Ref<IApplicationPlugin> lower(makeObject<TestPlugin>(u"tracker"));
  Ref<IApplicationPlugin> upper(makeObject<TestPlugin>(u"Tracker"));
  EXPECT_TRUE(registerPlugin(lower.get()));
  EXPECT_TRUE(registerPlugin(upper.get()));
  EXPECT_EQ(getPlugin(u"tracker"), lower);
  EXPECT_EQ(getPlugin(u"Tracker"), upper);
  // A third spelling matches neither entry, so the lookup does no case folding.
  EXPECT_FALSE(getPlugin(u"TRACKER"));
}

TEST_F(PluginManagerFixture, RemovalAsksTheCore) {
  Ref<IApplicationPlugin> plugin(makeObject<TestPlugin>(u"kept"));
  EXPECT_TRUE(registerPlugin(plugin.get()));
  // An unknown identifier makes the core answer false, and the entry stored under another one
  // stays.
  EXPECT_FALSE(removePlugin(u"never-registered"));
  EXPECT_EQ(getPlugin(u"kept"), plugin);
  EXPECT_TRUE(removePlugin(u"kept"));
  EXPECT_FALSE(getPlugin(u"kept"));
  EXPECT_EQ(core.getPlugin("kept"), nullptr);
  EXPECT_FALSE(removePlugin(u"kept"));
}

TEST_F(PluginManagerFixture, FailingPluginObjectFailsTheCall) {
  Ref<IApplicationPlugin> broken(makeObject<TestPlugin>(u"broken", component::E_ACCESSDENIED));
  // Set to true beforehand so that the check below proves the failed call resets it.
  bool registered = true;
  EXPECT_EQ(manager->RegisterPlugin(broken.get(), &registered), component::E_ACCESSDENIED);
  EXPECT_FALSE(registered);
  EXPECT_FALSE(getPlugin(u"broken"));
  // The null check throws NullReferenceError, which reaches the caller as E_POINTER.
  EXPECT_EQ(manager->RegisterPlugin(nullptr, &registered), component::E_POINTER);
}

TEST_F(PluginManagerFixture, FinalReleaseReleasesTheStoredObjects) {
  Ref<IWeakReference> weak;
  {
    // The inner scope drops the test's own reference, so afterwards only the manager's table keeps
    // the object alive.
    Ref<TestPlugin> plugin = makeObject<TestPlugin>(u"held");
    ASSERT_EQ(plugin->GetWeakReference(weak.put()), S_OK);
    EXPECT_TRUE(registerPlugin(plugin.get()));
  }
  Ref<IApplicationPlugin> alive;
  ASSERT_EQ(weak->Resolve(IApplicationPlugin::kIid, alive.putVoid()), S_OK);
  EXPECT_TRUE(alive);
  // This resolved reference is a strong one too; unless it is cleared first, the object would
  // survive the manager.
  alive = nullptr;
  manager = nullptr;
  // Resolving a dead object still returns S_OK; the null pointer is what shows that it is gone.
  ASSERT_EQ(weak->Resolve(IApplicationPlugin::kIid, alive.putVoid()), S_OK);
  EXPECT_FALSE(alive);
}

}  // namespace
}  // namespace zentavio::sdk::api
