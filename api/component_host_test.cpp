// Opens the shared component the way an application does (dlopen, DllGetActivationFactory by
// runtime-class name) and calls it only through its ABI entries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "api/component/ref.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/image_tracking_interface.h"
#include "api/instant_tracking_interface.h"
#include "api/matrix_interface.h"
#include "api/plane_interface.h"

namespace zentavio::sdk::api {
namespace {

using namespace component;

using GetActivationFactory = HResult (*)(StringHandle, IActivationFactory**);
using CanUnloadNow = HResult (*)();

// Loads the library once per suite and keeps the handle and both entry points in statics, which
// the helpers and the derived parameterized fixture share. Each suite opens the library in
// SetUpTestSuite and gives it up in TearDownTestSuite, so the entry points may be called only
// between the two.
class ComponentHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not in
    // the middle of a test. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries
    // loaded later.
    library_ = dlopen(VELMAR_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    getFactory_ =
        reinterpret_cast<GetActivationFactory>(dlsym(library_, "DllGetActivationFactory"));
    canUnload_ = reinterpret_cast<CanUnloadNow>(dlsym(library_, "DllCanUnloadNow"));
  }
  static void TearDownTestSuite() {
    // Closing while an object is still alive would unmap the code its virtual calls need. If the
    // library answers anything but S_OK, it stays loaded and only the handle is dropped.
    if (library_ != nullptr && canUnload_ != nullptr && canUnload_() == S_OK) dlclose(library_);
    library_ = nullptr;
  }
  // dlsym returns null for a missing symbol, so both pointers are checked before a test calls
  // through them.
  void SetUp() override {
    ASSERT_NE(getFactory_, nullptr);
    ASSERT_NE(canUnload_, nullptr);
  }

  static Ref<IActivationFactory> factory(std::u16string_view name) {
    Ref<IActivationFactory> factory;
    // The temporary String lives until the end of the full expression, so its handle stays valid
    // for the whole call.
    check(getFactory_(String(name).get(), factory.put()));
    return factory;
  }

  // GetIids hands over an array that the caller must release with free, so the ids are copied into
  // the vector first. A count of zero with a null array gives an empty result, and free accepts
  // null.
  static std::vector<InterfaceId> iidsOf(IInspectable* object) {
    uint32_t count = 0;
    InterfaceId* iids = nullptr;
    check(object->GetIids(&count, &iids));
    std::vector<InterfaceId> result(iids, iids + count);
    std::free(iids);
    return result;
  }

  static std::u16string classNameOf(IInspectable* object) {
    String name;
    check(object->GetRuntimeClassName(name.put()));
    // The view points into name, which ends with this function, so the characters are copied out.
    return std::u16string(name.view());
  }

  // ActivateInstance delivers only an IInspectable, so the matrix interface is asked for in a
  // second step. The factory is a temporary and is released once activation is done; the returned
  // matrix does not depend on it.
  static Ref<IMatrixPublicNonVirtuals> activateMatrix() {
    Ref<IInspectable> instance;
    check(factory(kMatrixClassName)->ActivateInstance(instance.put()));
    return instance.as<IMatrixPublicNonVirtuals>();
  }

  static inline void* library_ = nullptr;
  static inline GetActivationFactory getFactory_ = nullptr;
  static inline CanUnloadNow canUnload_ = nullptr;
};

TEST_F(ComponentHost, MatrixFactoryActivatesAnIdentity) {
  Ref<IActivationFactory> matrixFactory = factory(u"zentavio.sdk.uwp.Matrix");
  EXPECT_EQ(classNameOf(matrixFactory.get()), u"zentavio.sdk.uwp.__MatrixActivationFactory");
  // Comparing vectors fixes the order and the number of the ids as well as their values.
  // IAgileObject is answered by a query below although it is not in this list.
  EXPECT_EQ(iidsOf(matrixFactory.get()),
            (std::vector<InterfaceId>{interfaceId("zentavio.sdk.uwp.__IMatrixFactory"),
                                      interfaceId("IActivationFactory")}));
  EXPECT_TRUE(matrixFactory.tryAs<IAgileObject>());

  Ref<IMatrixPublicNonVirtuals> matrix = activateMatrix();
  MatrixValues values{};
  ASSERT_EQ(matrix->get_Values(&values), S_OK);
  // In a 4 by 4 matrix of 16 elements the diagonal lies at indices 0, 5, 10 and 15, the multiples
  // of 5, so those must be one and the rest zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(values.elements[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
}

TEST_F(ComponentHost, MatrixAnswersTheCommonInterfaces) {
  Ref<IMatrixPublicNonVirtuals> matrix = activateMatrix();
  EXPECT_EQ(classNameOf(matrix.get()), u"zentavio.sdk.uwp.Matrix");
  // Preset to a different level, so that BaseTrust below can only have come from the call.
  TrustLevel level = TrustLevel::FullTrust;
  ASSERT_EQ(matrix->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, TrustLevel::BaseTrust);
  EXPECT_EQ(iidsOf(matrix.get()),
            (std::vector<InterfaceId>{interfaceId("zentavio.sdk.uwp.__IMatrixPublicNonVirtuals"),
                                      interfaceId("IWeakReferenceSource")}));

  // COM identity rule: a query for IUnknown must give the same pointer whichever interface of the
  // object it starts from. Callers compare these pointers to tell whether two references mean one
  // object.
  const Ref<IUnknown> identity = matrix.as<IUnknown>();
  EXPECT_EQ(matrix.as<IInspectable>().as<IUnknown>(), identity);
  EXPECT_EQ(matrix.as<IAgileObject>().as<IUnknown>(), identity);
  const Ref<IMarshal> marshal = matrix.as<IMarshal>();
  // A second query must find the same marshal interface pointer, not a newly made one.
  EXPECT_EQ(matrix.as<IMarshal>(), marshal);
  EXPECT_EQ(marshal.as<IUnknown>(), identity);

  void* out = &level;
  EXPECT_EQ(matrix->QueryInterface(interfaceId("zentavio.sdk.uwp.__IErrorPublicNonVirtuals"), &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, &level);
}

// Resolve hands out a strong reference while the matrix lives. After the final release it still
// succeeds, but delivers null, so callers must test the pointer and not just the result code.
TEST_F(ComponentHost, WeakReferenceEndsWithTheFinalRelease) {
  Ref<IMatrixPublicNonVirtuals> matrix = activateMatrix();
  Ref<IWeakReference> weak;
  ASSERT_EQ(matrix.as<IWeakReferenceSource>()->GetWeakReference(weak.put()), S_OK);
  Ref<IMatrixPublicNonVirtuals> resolved;
  ASSERT_EQ(weak->Resolve(IMatrixPublicNonVirtuals::kIid, resolved.putVoid()), S_OK);
  EXPECT_EQ(resolved, matrix);
  // The resolved reference is strong too. Were it kept, clearing matrix would not be the final
  // release and the second Resolve would still find the object.
  resolved = nullptr;
  matrix = nullptr;
  ASSERT_EQ(weak->Resolve(IMatrixPublicNonVirtuals::kIid, resolved.putVoid()), S_OK);
  EXPECT_FALSE(resolved);
}

TEST_F(ComponentHost, MembersRunThroughTheirEntries) {
  Ref<IMatrixFactory> matrixFactory = factory(kMatrixClassName).as<IMatrixFactory>();
  Ref<IMatrixPublicNonVirtuals> matrix;
  ASSERT_EQ(matrixFactory->CreateFromElements(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                              matrix.put()),
            S_OK);
  Ref<IMatrixPublicNonVirtuals> scaled;
  ASSERT_EQ(matrix->Scale(2, 1, 1, scaled.put()), S_OK);
  // Scale changes the matrix in place and returns the same object, which is why the values are
  // read back from matrix afterwards.
  EXPECT_EQ(scaled, matrix);
  MatrixValues values{};
  ASSERT_EQ(matrix->get_Values(&values), S_OK);
  // The elements were 1 to 16 in order, so index 0 held 1 and index 12 held 13. An x factor of 2
  // makes them 2 and 26.
  EXPECT_EQ(values.elements[0], 2.0f);
  EXPECT_EQ(values.elements[12], 26.0f);
  EXPECT_EQ(matrix->get_Values(nullptr), E_POINTER);
  Ref<IMatrixPublicNonVirtuals> product;
  // A null operand is refused like a null out parameter, and product stays empty.
  EXPECT_EQ(matrix->Multiply(nullptr, product.put()), E_POINTER);
  EXPECT_FALSE(product);
}

// One row of the table below: a class whose factory can be obtained but will not activate, and the
// runtime name that factory reports. The views refer to string literals, so they stay valid for
// the whole run.
struct NotActivatableCase {
  std::u16string_view className;
  std::u16string_view factoryName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. It makes a failing row show its class name as readable text.
void PrintTo(const NotActivatableCase& c, std::ostream* os) {
  *os << toStdString(String(c.className));
}

class ComponentHostNotActivatable : public ComponentHost,
                                    public ::testing::WithParamInterface<NotActivatableCase> {};

// The class name leads to a factory that reports its own name and lists IActivationFactory as its
// sole interface. Activation then fails with E_NOTIMPL, which is a different outcome from an
// unknown class, where no factory is delivered at all.
TEST_P(ComponentHostNotActivatable, FactoryRefusesActivationAndClearsTheOutParameter) {
  Ref<IActivationFactory> classFactory = factory(GetParam().className);
  EXPECT_EQ(classNameOf(classFactory.get()), GetParam().factoryName);
  EXPECT_EQ(iidsOf(classFactory.get()), (std::vector<InterfaceId>{IActivationFactory::kIid}));
  // An arbitrary non-null address that is never dereferenced. It makes the null check below prove
  // that the failing call wrote to the out parameter.
  IInspectable* instance = reinterpret_cast<IInspectable*>(&classFactory);
  EXPECT_EQ(classFactory->ActivateInstance(&instance), E_NOTIMPL);
  EXPECT_EQ(instance, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ComponentHostNotActivatable,
    ::testing::Values(
        NotActivatableCase{u"zentavio.sdk.uwp.Error", u"zentavio.sdk.uwp.__ErrorActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.BuildInformation",
                           u"zentavio.sdk.uwp.__BuildInformationActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.PluginManager",
                           u"zentavio.sdk.uwp.__PluginManagerActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.Camera",
                           u"zentavio.sdk.uwp.__CameraActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.CameraFormat",
                           u"zentavio.sdk.uwp.__CameraFormatActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.CameraManager",
                           u"zentavio.sdk.uwp.__CameraManagerActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.CameraParameters",
                           u"zentavio.sdk.uwp.__CameraParametersActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.ManagedCameraFrame",
                           u"zentavio.sdk.uwp.__ManagedCameraFrameActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.RuntimeParameters",
                           u"zentavio.sdk.uwp.__RuntimeParametersActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.ImageTarget",
                           u"zentavio.sdk.uwp.__ImageTargetActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.ImageTracker",
                           u"zentavio.sdk.uwp.__ImageTrackerActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.TargetCollectionResource",
                           u"zentavio.sdk.uwp.__TargetCollectionResourceActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.TrackerManager",
                           u"zentavio.sdk.uwp.__TrackerManagerActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.InstantTracker",
                           u"zentavio.sdk.uwp.__InstantTrackerActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.InstantTarget",
                           u"zentavio.sdk.uwp.__InstantTargetActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.InitializationPose",
                           u"zentavio.sdk.uwp.__InitializationPoseActivationFactory"},
        NotActivatableCase{u"zentavio.sdk.uwp.Plane",
                           u"zentavio.sdk.uwp.__PlaneActivationFactory"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the dotted prefix is cut off:
      // "zentavio.sdk.uwp.Plane" becomes "Plane". The last parts must stay unique among the rows,
      // because duplicate names are rejected.
      std::string name = toStdString(String(info.param.className));
      return name.substr(name.rfind('.') + 1);
    });

TEST_F(ComponentHost, ImageTrackerConfigurationActivatesWithItsInterfaces) {
  Ref<IActivationFactory> classFactory = factory(kImageTrackerConfigurationClassName);
  EXPECT_EQ(classNameOf(classFactory.get()),
            u"zentavio.sdk.uwp.__ImageTrackerConfigurationActivationFactory");
  Ref<IInspectable> instance;
  ASSERT_EQ(classFactory->ActivateInstance(instance.put()), S_OK);
  EXPECT_EQ(classNameOf(instance.get()), kImageTrackerConfigurationClassName);
  auto configuration = instance.as<IImageTrackerConfigurationPublicNonVirtuals>();
  EXPECT_EQ(configuration->SetMaxTrackedTargets(2), S_OK);
  // A cast lets any integer reach the entry as this enum, so the method has to check the value
  // itself; 7 is refused with E_INVALIDARG.
  EXPECT_EQ(configuration->SetTrackerMode(static_cast<TrackerMode>(7)), E_INVALIDARG);
}

// The instant-tracking settings classes activate with their default interface.
TEST_F(ComponentHost, InstantTrackingConfigurationsActivate) {
  struct Case {
    std::u16string_view className;
    std::u16string_view factoryName;
    InterfaceId defaultInterface;
  };
  // The braced list lives as long as the loop, so binding each row by reference is fine.
  for (const Case& c : {
           Case{kInstantTrackerConfigurationClassName,
                u"zentavio.sdk.uwp.__InstantTrackerConfigurationActivationFactory",
                IInstantTrackerConfigurationPublicNonVirtuals::kIid},
           Case{kInstantTargetRestorationConfigurationClassName,
                u"zentavio.sdk.uwp.__InstantTargetRestorationConfigurationActivationFactory",
                IInstantTargetRestorationConfigurationPublicNonVirtuals::kIid},
           Case{kPlaneDetectionConfigurationClassName,
                u"zentavio.sdk.uwp.__PlaneDetectionConfigurationActivationFactory",
                IPlaneDetectionConfigurationPublicNonVirtuals::kIid},
       }) {
    // Adds the class name to failures in this pass. A failing ASSERT leaves the whole test, so the
    // rows after it would not run.
    SCOPED_TRACE(toStdString(String(c.className)));
    Ref<IActivationFactory> classFactory = factory(c.className);
    EXPECT_EQ(classNameOf(classFactory.get()), c.factoryName);
    Ref<IInspectable> instance;
    ASSERT_EQ(classFactory->ActivateInstance(instance.put()), S_OK);
    EXPECT_EQ(classNameOf(instance.get()), c.className);
    const std::vector<InterfaceId> iids = iidsOf(instance.get());
    ASSERT_FALSE(iids.empty());
    // The default interface has to come first in the list; ids that follow it are not checked
    // here.
    EXPECT_EQ(iids.front(), c.defaultInterface);
  }
}

// Lookup needs the exact name: a lower-case "matrix", the runtime name of a factory and an empty
// name are all unknown. Each must fail with REGDB_E_CLASSNOTREG and clear the out parameter.
TEST_F(ComponentHost, UnknownNamesFail) {
  for (std::u16string_view name :
       {std::u16string_view(u"zentavio.sdk.uwp.Nothing"),
        std::u16string_view(u"zentavio.sdk.uwp.matrix"),
        std::u16string_view(u"zentavio.sdk.uwp.__MatrixActivationFactory"),
        std::u16string_view()}) {
    // Non-null on purpose and never dereferenced, so a null afterwards shows that the call cleared
    // it.
    IActivationFactory* out = reinterpret_cast<IActivationFactory*>(&name);
    EXPECT_EQ(getFactory_(String(name).get(), &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
  }
  // The name is valid here, so the missing out parameter alone causes the failure.
  EXPECT_EQ(getFactory_(String(kMatrixClassName).get(), nullptr), E_POINTER);
}

// Keeps one kind of reference alive at a time, factory, then instance, then weak reference, and
// checks that each alone holds the library. The first assertion needs every object from earlier
// tests to be released already, so a reference leaked elsewhere in the process shows up here.
TEST_F(ComponentHost, CanUnloadOnlyAfterTheLastRelease) {
  ASSERT_EQ(canUnload_(), S_OK);
  Ref<IActivationFactory> matrixFactory = factory(kMatrixClassName);
  EXPECT_EQ(canUnload_(), S_FALSE);
  Ref<IInspectable> instance;
  ASSERT_EQ(matrixFactory->ActivateInstance(instance.put()), S_OK);
  // From here on the instance alone must keep the library in use.
  matrixFactory = nullptr;
  EXPECT_EQ(canUnload_(), S_FALSE);
  Ref<IWeakReference> weak;
  ASSERT_EQ(instance.as<IWeakReferenceSource>()->GetWeakReference(weak.put()), S_OK);
  instance = nullptr;
  EXPECT_EQ(canUnload_(), S_FALSE);  // the weak reference is the component's code too
  weak = nullptr;
  EXPECT_EQ(canUnload_(), S_OK);
}

}  // namespace
}  // namespace zentavio::sdk::api
