// A unit of work driven from outside: started once, then stepped by its owner's
// loop, then closed. It runs nothing on its own and owns no thread.
#pragma once

namespace service {

class CProcess {
 public:
  // False when the unit cannot run.
  virtual bool start() = 0;
  // One step; never waits.
  virtual int process() = 0;
  // Releases what the unit holds; it may be started again afterwards.
  virtual void close() = 0;

 protected:
  // Never deleted through this base: owners hold the concrete type.
  ~CProcess() {}
};

}  // namespace service
