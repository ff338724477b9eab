// The streamed list writer: the YAML text of one resource list, made while
// the list's answer is read. Private to collector/.
//
// This is where a list answer becomes YAML. The resource dump
// (resources.cc) hands the converter marshalYAML makes to
// DynamicClient::List as the list's ItemConsumer: the reader
// (cluster/api/clients.h, UnstructuredList) copies the body into a spool
// and passes each element of the items list on as it arrives, and the
// converter writes it at once (yaml_emitter.h). Finish then writes what is
// left, reading the elements not taken back from the spool; where the
// list's members came in an order the text begun cannot take, it makes the
// whole text anew from the spool. Memory follows the largest item, not the
// list.
#pragma once

#include <functional>
#include <memory>

#include "base/fs.h"
#include "base/io.h"
#include "cluster/client.h"

namespace meshgather {

// Where a list's YAML text goes.
class YAMLOutput : public Writer {
 public:
  // Drops everything written so far: the text starts again.
  virtual Error Restart() = 0;
};

// The YAML text of one resource list, written while the list is read: the
// converter is DynamicClient::List's consumer, then finished with the list.
class ListConverter : public ItemConsumer {
 public:
  // Writes the rest of the text once `list` is read (with this converter
  // as its consumer or without one). `spool` holds the list's body; it is
  // read from its start for the elements not taken while the list was
  // read, and for the whole list when the text begun cannot be completed
  // (a member after the items sorts before them or repeats "items"): then
  // the output is restarted and the text made anew. The text is the same
  // either way, byte for byte, as JSONToYAML's for the whole list.
  // Failures are JSONToYAML's; a failure to seek or read `spool`, or to
  // write or restart the output, reads "error converting JSON to YAML: "
  // and its text.
  virtual Error Finish(const UnstructuredList& list, File& spool) = 0;
};

// The converter of a list whose YAML text goes to `out`, which must outlive
// it.
std::unique_ptr<ListConverter> NewListConverter(YAMLOutput& out);

// The replaceable operation the resource dump makes its converters with;
// NewListConverter by default.
extern std::function<std::unique_ptr<ListConverter>(YAMLOutput& out)> marshalYAML;

}  // namespace meshgather
