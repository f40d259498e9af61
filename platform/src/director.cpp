// Director with its frame loop and scheduler, GL view record, keypad dispatcher,
// notification centre and audio record. Nothing is drawn and nothing is played.
#include "platform/director.h"

#include <algorithm>

namespace platform {

// ---- GL view ----
GLView* GLView::shared() {
  // Lives as long as the process, like the surface's view on a device.
  static GLView* view = new GLView();
  return view;
}
void GLView::setFrameSize(float w, float h) {
  m_frame = Size{w, h};
}
Size GLView::getFrameSize() const {
  return m_frame;
}
void GLView::setDesignResolutionSize(float w, float h, int policy) {
  // Both values are only recorded: no scale is worked out from the frame size or the policy.
  // Director::getWinSize hands this size on unchanged.
  m_design = Size{w, h};
  m_policy = policy;
}
Size GLView::getDesignResolutionSize() const {
  return m_design;
}
int GLView::getResolutionPolicy() const {
  return m_policy;
}

// ---- keypad ----
void KeypadDispatcher::addDelegate(KeypadDelegate* d) {
  // Null and duplicates are dropped, so a delegate is listed at most once and its one retain is
  // matched by one release on removal.
  if (!d || std::find(m_delegates.begin(), m_delegates.end(), d) != m_delegates.end()) return;
  // KeypadDelegate itself is not a Ref, hence the cast: a delegate that is no Ref is held as a
  // bare pointer and must be removed before it is destroyed.
  if (Ref* r = dynamic_cast<Ref*>(d)) r->retain();
  m_delegates.push_back(d);
}
void KeypadDispatcher::removeDelegate(KeypadDelegate* d) {
  auto it = std::find(m_delegates.begin(), m_delegates.end(), d);
  if (it == m_delegates.end()) return;
  // Leaves the list before the release, which may delete the delegate: a destructor that calls
  // removeDelegate again then finds nothing and cannot release twice.
  m_delegates.erase(it);
  if (Ref* r = dynamic_cast<Ref*>(d)) r->release();
}
void KeypadDispatcher::dispatchBack() {
  std::vector<KeypadDelegate*> copy = m_delegates;
  for (KeypadDelegate* d : copy) d->keyBackClicked();
}
void KeypadDispatcher::dispatchMenu() {
  std::vector<KeypadDelegate*> copy = m_delegates;
  for (KeypadDelegate* d : copy) d->keyMenuClicked();
}
void KeypadDispatcher::removeAll() {
  std::vector<KeypadDelegate*> copy;
  // The list is emptied before the first release, so a delegate's destructor that calls back into
  // the dispatcher sees no entries and disturbs no iteration.
  copy.swap(m_delegates);
  for (KeypadDelegate* d : copy)
    if (Ref* r = dynamic_cast<Ref*>(d)) r->release();
}

// ---- scheduler ----
void Scheduler::scheduleUpdate(void* target, int priority, std::function<void(float)> fn) {
  // One entry per target: scheduling again replaces the callback and priority, and the new seq
  // puts it behind others of equal priority.
  unscheduleUpdate(target);
  Entry e{target, priority, ++m_seq, std::move(fn)};
  // upper_bound gives the place after the last equal priority, which keeps insertion order among
  // equals: with priorities 0, 0, 5 a new 0 goes in at index 2.
  auto pos = std::upper_bound(m_entries.begin(), m_entries.end(), e,
                              [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
  m_entries.insert(pos, std::move(e));
}
void Scheduler::unscheduleUpdate(void* target) {
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [target](const Entry& e) { return e.target == target; }),
                  m_entries.end());
}
bool Scheduler::isScheduled(void* target) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [target](const Entry& e) { return e.target == target; });
}
void Scheduler::update(float dt) {
  // Callbacks may (un)schedule: walk a snapshot and skip what was removed or replaced meanwhile.
  struct Ticket {
    void* target;
    unsigned long long seq;
  };
  std::vector<Ticket> snapshot;
  snapshot.reserve(m_entries.size());
  for (const Entry& e : m_entries) snapshot.push_back(Ticket{e.target, e.seq});
  for (const Ticket& t : snapshot) {
    // The seq must match as well as the target. If target A had seq 1 when the snapshot was taken
    // and a callback schedules it again as seq 4, ticket (A, 1) finds nothing and the new entry
    // first runs in the next update.
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&t](const Entry& e) { return e.target == t.target && e.seq == t.seq; });
    if (it == m_entries.end()) continue;
    std::function<void(float)> fn = it->fn;  // the entry may go away while it runs
    fn(dt);
  }
}
void Scheduler::unscheduleAll() {
  // When called from a callback, this also ends the running update early, since its remaining
  // tickets no longer match an entry.
  m_entries.clear();
}

// ---- director ----
namespace {
Director* g_director = nullptr;
// Kept outside the director, so the count survives Director::destroyInstance.
unsigned g_glReloads = 0;
}  // namespace

Director::Director() = default;

Director* Director::getInstance() {
  if (!g_director) g_director = new Director();
  return g_director;
}
void Director::destroyInstance() {
  if (!g_director) return;
  Director* d = g_director;
  // Callbacks, delegates, view and pooled objects are let go while g_director is still set: a
  // destructor that calls getInstance gets this director instead of creating a second one halfway
  // through the teardown.
  d->m_scheduler.unscheduleAll();
  d->m_keypad.removeAll();
  if (d->m_view) d->m_view->release();
  drainAutoreleasePool();
  g_director = nullptr;
  delete d;
}
void Director::setOpenGLView(GLView* view) {
  if (view == m_view) return;
  // Retained before the old view is released, so the new one cannot die if the old view held its
  // last reference.
  if (view) view->retain();
  if (m_view) m_view->release();
  m_view = view;
}
GLView* Director::getOpenGLView() const {
  return m_view;
}
void Director::startAnimation() {
  // Changes only what isAnimating reports; mainLoop runs its frame whatever this flag says.
  m_animating = true;
}
void Director::stopAnimation() {
  m_animating = false;
}
bool Director::isAnimating() const {
  return m_animating;
}
void Director::pause() {
  m_paused = true;
}
void Director::resume() {
  m_paused = false;
}
bool Director::isPaused() const {
  return m_paused;
}
void Director::setAnimationInterval(double seconds) {
  m_interval = seconds;
}
double Director::getAnimationInterval() const {
  return m_interval;
}
KeypadDispatcher* Director::getKeypadDispatcher() {
  return &m_keypad;
}
Scheduler* Director::getScheduler() {
  return &m_scheduler;
}
Size Director::getWinSize() const {
  // Zero by zero until a view has been set.
  return m_view ? m_view->getDesignResolutionSize() : Size{};
}
void Director::setGLDefaultValues() {
  ++m_glDefaults;
}
void Director::mainLoop(float dt) {
  // Pausing skips only the callbacks; the pool is still drained and the frame counted. Draining
  // after the update keeps objects autoreleased in one callback alive for the later callbacks of
  // that frame.
  if (!m_paused) m_scheduler.update(dt);
  drainAutoreleasePool();
  ++m_frames;
}
unsigned Director::getTotalFrames() const {
  return m_frames;
}

void reloadGLState() {
  // State cache, default shaders, primitive drawing, textures: nothing to redo without GL.
  ++g_glReloads;
}
unsigned glStateReloadCount() {
  return g_glReloads;
}

// ---- notification centre ----
namespace {
NotificationCenter* g_center = nullptr;
}
NotificationCenter* NotificationCenter::getInstance() {
  if (!g_center) g_center = new NotificationCenter();
  return g_center;
}
void NotificationCenter::destroyInstance() {
  delete g_center;
  g_center = nullptr;
}
void NotificationCenter::postNotification(const std::string& name) {
  // Recorded even when nobody observes the name.
  m_posted.push_back(name);
  // The matching functions are copied before the first call, so a callback may add or remove
  // observers without upsetting the loop; one added meanwhile first hears the next post.
  std::vector<std::function<void()>> calls;
  for (const Observer& o : m_observers)
    if (o.name == name) calls.push_back(o.fn);
  for (auto& f : calls) f();
}
void NotificationCenter::addObserver(void* target, const std::string& name, std::function<void()> fn) {
  // One observer per pair of target and name: adding again replaces the function and moves it to
  // the end of the calling order. The same target may observe several names.
  removeObserver(target, name);
  m_observers.push_back(Observer{target, name, std::move(fn)});
}
void NotificationCenter::removeObserver(void* target, const std::string& name) {
  m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                   [&](const Observer& o) { return o.target == target && o.name == name; }),
                    m_observers.end());
}
void NotificationCenter::removeAllObservers(void* target) {
  m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                   [&](const Observer& o) { return o.target == target; }),
                    m_observers.end());
}

// ---- audio ----
namespace {
AudioEngine* g_audio = nullptr;
unsigned g_audioEnds = 0;
}  // namespace
AudioEngine* AudioEngine::getInstance() {
  if (!g_audio) g_audio = new AudioEngine();
  return g_audio;
}
void AudioEngine::pauseAllEffects() {
  ++m_paused;
}
void AudioEngine::resumeAllEffects() {
  ++m_resumed;
}
void AudioEngine::end() {
  // Counted even when no engine was ever created. The counter is global because the instance goes
  // away here; the next getInstance starts with pause and resume counts of zero.
  ++g_audioEnds;
  delete g_audio;
  g_audio = nullptr;
}
unsigned AudioEngine::endCount() {
  return g_audioEnds;
}

}  // namespace platform
