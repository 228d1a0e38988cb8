// How a thread that starts pool maps waits for them in slices and stops them between slices.
#pragma once

namespace tw {

// Called on the waiting thread between slices of a map it started. It may throw: the map then
// hands out no further item, waits for the items already running and rethrows that exception.
class MapWatch {
public:
    virtual void between_slices() = 0;

protected:
    ~MapWatch() = default;
};

// Watches every map the current thread starts for the scope's lifetime (scopes nest).
class WatchScope {
public:
    explicit WatchScope(MapWatch& watch);
    ~WatchScope();
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

private:
    MapWatch* previous_;
};

// Leaves the current thread unwatched for the scope's lifetime: for a watch's own between_slices
// when it runs code that may start maps (a signal handler). Such a map would otherwise take the
// outer watch and run it from inside itself.
class WatchPause {
public:
    WatchPause();
    ~WatchPause();
    WatchPause(const WatchPause&) = delete;
    WatchPause& operator=(const WatchPause&) = delete;

private:
    MapWatch* paused_;
};

// Inside a pool task: true once the map it belongs to has been stopped by its watch. A long item
// may then end early, since the map's results are thrown away. False elsewhere.
bool map_stopping();

// For long serial work on a watching thread: runs the watch when a slice has passed since it last
// ran, and may throw as the watch does. Does nothing on a thread without a watch.
void watch_point();

}  // namespace tw
