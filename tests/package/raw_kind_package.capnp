@0xa7bb54c18dd59006;
# The package schema with the planned step's kind as a plain number in the enum's place, so that
# a test can write a kind the real enum has no member for. Same ordinals, hence the same layout;
# every other struct is the real one.

using App = import "/package/application.capnp";

struct RawKindApplication {
  schemaVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  tiles @5 :List(App.TileImage);
  inputs @6 :List(App.Binding);
  outputs @7 :List(App.Binding);
  weights @8 :List(App.Binding);
  hostExchange @9 :App.HostExchange;
  entryPoints @10 :List(App.EntryPoint);
  deviceConfigWrites @11 :List(App.DeviceConfigWrite);
  profileTiles @12 :List(RawKindPlan);
}

struct RawKindPlan {
  physicalTile @0 :UInt32;
  steps @1 :List(RawKindStep);
}

struct RawKindStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :UInt16;
  kernel @5 :Text;
  metadata @6 :List(App.ProfileMetadata);
}
