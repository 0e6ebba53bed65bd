// Blocks at run time: the ParChunk interface every part of the runtime sees a
// block through, and the chunk classes programs build blocks from.
// Chunks take no locks: each thread runs its own chunk (the block's or a
// clone), and merges happen on the caller's thread after the lanes finish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "par/kernel_source.h"

namespace ot {

struct ParLayout;

// One block: an item range, an argument record and a kernel source text.
// Every operation has a default answer; a block overrides what it knows.
class ParChunk {
 public:
  virtual ~ParChunk() = default;

  // The range the next run covers; callers store it, then call run().
  int64_t start = 0;
  int64_t end = 0;

  // A new chunk of the same block with neutral reduction values, or none.
  virtual std::shared_ptr<ParChunk> clone() const { return nullptr; }
  // Host address of a named global; 0 when the block knows no such global.
  virtual uint64_t globalAddress(std::string_view /*name*/) const { return 0; }
  // Size of a named global in bytes; -1 when the block cannot tell.
  virtual int64_t globalBytes(std::string_view /*name*/) const { return -1; }
  // Size of array argument `id` in bytes; -1 when the block cannot tell.
  virtual int64_t arrayBytes(uint32_t /*id*/) const { return -1; }
  virtual bool arrayReadOnly(uint32_t /*id*/) const { return false; }
  virtual bool globalReadOnly(std::string_view /*name*/) const { return false; }
  // The kernel source text. It stays at one address, unchanged, while the
  // block is in use; a program's blocks keep it for the rest of the
  // process, since a remote worker knows a text it offered by its address.
  // (GPU kernel caches find kernels by their bytes, which they copy.)
  virtual SourceView sourceText() const { return {}; }
  virtual bool globalWriteOnly(std::string_view /*name*/) const { return false; }
  virtual bool arrayWriteOnly(uint32_t /*id*/) const { return false; }
  // Folds another chunk of the same block (as a rule a clone) into this one.
  virtual void merge(ParChunk& /*other*/) {}
  // The argument record, whose bytes the layout's offsets index.
  virtual uint8_t* argsBase() { return reinterpret_cast<uint8_t*>(this); }
  // Bytes of the record argsBase returns; -1 when the block cannot tell, and
  // then no layout reads or writes its record.
  virtual int64_t argsBytes() const { return -1; }
  // The block's name, for reports and as its key.
  virtual std::string_view blockName() const { return "par"; }
  // GPU workers hand back the device's reduction partials as they are
  // instead of folding them into a clone.
  virtual bool defersReduction() const { return false; }
  // Runs the loop over [start, end) on the calling thread.
  virtual void run() {}

  // A block rebuilt from a description received from a peer (the daemon's)
  // answers true, and then a layout accepts only the arrays it described:
  // the id's pointer must lie at describedArrayPtrOffset(id) (-1: not
  // described) and the size is the block's, never one the header implies.
  virtual bool hasDescribedArrays() const { return false; }
  virtual int64_t describedArrayPtrOffset(uint32_t /*id*/) const { return -1; }
  // The block's word on every layout built over it, once the parser has
  // read the header and sized and checked the arrays (before the overlap
  // test and the launch geometry): false keeps the block on the CPU. A
  // block rebuilt from a peer's description checks the layout against what
  // it described.
  virtual bool acceptsLayout(const ParLayout& /*layout*/) const { return true; }

  // "<ParChunk>(start, end)".
  std::string describe() const;
};

// A block with an argument record and a loop body. Bytes 8-15 and 16-23 of
// the record receive start and end whenever argsBase() is called (a record
// shorter than 24 bytes receives neither). Subclasses derive through
// ParBodyChunkOf so that clone() makes an object of their own class.
class ParBodyChunk : public ParChunk {
 public:
  ParBodyChunk(std::vector<uint8_t> record, std::string_view staticName)
      : args(std::move(record)), name(staticName) {}

  // Same class, range 0..0, a fresh copy of the record, then resetArgs on the
  // copy. None when the class did not derive through ParBodyChunkOf.
  std::shared_ptr<ParChunk> clone() const override;
  // mergeArgs(this record, other's record) when other is of the body family.
  void merge(ParChunk& other) override;
  void run() override { body(args.data(), start, end); }
  uint8_t* argsBase() override;
  int64_t argsBytes() const override { return static_cast<int64_t>(args.size()); }
  std::string_view blockName() const override { return name; }

  // The hooks a block fills in.
  virtual void body(uint8_t* /*record*/, int64_t /*lo*/, int64_t /*hi*/) {}
  virtual void runWithArgs(uint8_t* /*record*/, int64_t /*lo*/, int64_t /*hi*/) {}
  virtual void mergeArgs(uint8_t* /*destination*/, const uint8_t* /*source*/) {}
  virtual void resetArgs(uint8_t* /*record*/) {}

  std::vector<uint8_t> args;  // the argument record, owned
  std::string_view name;      // static text, not owned

 protected:
  // A copy of this object as its own class, or none when it cannot make one.
  virtual std::shared_ptr<ParBodyChunk> makeSame() const;
};

// Derive a block as `class Saxpy : public ParBodyChunkOf<Saxpy>` (or
// ParBodyChunkOf<Saxpy, ParHostBodyChunk>): clones are then copies of Saxpy,
// so they keep its fields and hooks. Copies share the host arrays that the
// record points to.
template <class Derived, class Base = ParBodyChunk>
class ParBodyChunkOf : public Base {
 public:
  using Base::Base;

 protected:
  std::shared_ptr<ParBodyChunk> makeSame() const override;
};

// A body chunk with the same answers, as a class of its own for host-side
// blocks; its subclasses derive through ParBodyChunkOf<T, ParHostBodyChunk>.
class ParHostBodyChunk : public ParBodyChunkOf<ParHostBodyChunk> {
 public:
  using ParBodyChunkOf<ParHostBodyChunk>::ParBodyChunkOf;
};

template <class Derived, class Base>
std::shared_ptr<ParBodyChunk> ParBodyChunkOf<Derived, Base>::makeSame() const {
  // A further subclass that did not derive through ParBodyChunkOf itself
  // gets no clone rather than a clone of the wrong class.
  if (typeid(*this) != typeid(Derived)) return nullptr;
  return std::make_shared<Derived>(static_cast<const Derived&>(*this));
}

// Pieces of another block: runs pieces [start, end) in order, each over its
// own range, with its own record from pieceArgs when there is one (through
// the owner's runWithArgs), else by the piece's own run().
class ParPieceListChunk : public ParChunk {
 public:
  using Pieces = std::vector<std::shared_ptr<ParChunk>>;
  using Records = std::vector<std::vector<uint8_t>>;

  ParPieceListChunk(std::shared_ptr<ParBodyChunk> owner, std::shared_ptr<const Pieces> pieces,
                    std::shared_ptr<Records> pieceArgs = nullptr)
      : owner(std::move(owner)), pieces(std::move(pieces)), pieceArgs(std::move(pieceArgs)) {}

  // Shares owner, pieces and pieceArgs; range 0..0.
  std::shared_ptr<ParChunk> clone() const override;
  void run() override;
  std::string_view blockName() const override;

  std::shared_ptr<ParBodyChunk> owner;
  std::shared_ptr<const Pieces> pieces;
  std::shared_ptr<Records> pieceArgs;  // may be none
};

}  // namespace ot
