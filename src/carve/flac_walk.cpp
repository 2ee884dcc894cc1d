// FLAC: the stream is decoded with libFLAC, which checks every frame's header and data
// checksums and, at the end, the MD5 of all decoded samples against the one in STREAMINFO. The
// file ends where the frame that brings the last sample STREAMINFO counts ends.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve/file_types.h"

namespace norvex::carve {

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Decoding {
  const ReadAt* read = nullptr;
  uint64_t limit = 0;
  unsigned max_reads = 0;
  unsigned reads = 0;
  bool out_of_reads = false;
  std::vector<uint8_t> chunk;
  uint64_t chunk_at = 0;  // where the chunk starts in the file
  std::size_t chunk_len = 0;
  uint64_t served = 0;  // bytes handed to the decoder so far
  uint64_t total_samples = 0;
  uint64_t samples = 0;
  bool errors = false;
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto* d = static_cast<Decoding*>(data);
  if (d->served >= d->limit) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  if (d->served >= d->chunk_at + d->chunk_len) {
    if (d->reads >= d->max_reads) {
      d->out_of_reads = true;
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    ++d->reads;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, d->limit - d->served));
    d->chunk_at = d->served;
    d->chunk_len = std::min(want, (*d->read)(d->served, std::span<uint8_t>(d->chunk.data(), want)));
    if (d->chunk_len == 0) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
  }
  const std::size_t at = static_cast<std::size_t>(d->served - d->chunk_at);
  const std::size_t n = std::min(*bytes, d->chunk_len - at);
  std::memcpy(buffer, d->chunk.data() + at, n);
  d->served += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<Decoding*>(data)->served;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                                        void* data) {
  static_cast<Decoding*>(data)->samples += frame->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) static_cast<Decoding*>(data)->total_samples = m->data.stream_info.total_samples;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<Decoding*>(data)->errors = true;
}

}  // namespace

WalkResult flac_walk(const ReadAt& read, uint64_t limit, unsigned max_reads) {
  Decoding d;
  d.read = &read;
  d.limit = limit;
  d.max_reads = max_reads;
  d.chunk.resize(kChunk);
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (decoder == nullptr) return {WalkResult::Outcome::Unknown, 0, 0};
  FLAC__stream_decoder_set_md5_checking(decoder, true);
  WalkResult result{WalkResult::Outcome::Broken, 0, 0};
  if (FLAC__stream_decoder_init_stream(decoder, on_read, nullptr, on_tell, nullptr, nullptr, on_write, on_metadata, on_error,
                                       &d) == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder) && !d.errors && d.total_samples > 0;
    uint64_t good = 0;
    uint64_t good_samples = 0;  // the samples of the frames before `good`
    while (ok && d.samples < d.total_samples) {
      FLAC__uint64 at = 0;
      if (FLAC__stream_decoder_get_decode_position(decoder, &at)) {
        good = at;
        good_samples = d.samples;
      }
      ok = FLAC__stream_decoder_process_single(decoder) && !d.errors &&
           FLAC__stream_decoder_get_state(decoder) < FLAC__STREAM_DECODER_END_OF_STREAM;
    }
    FLAC__uint64 end = 0;
    if (ok && d.samples == d.total_samples && FLAC__stream_decoder_get_decode_position(decoder, &end) && end > 0 &&
        end <= limit) {
      // finish() answers false when the samples' MD5 differs from the one STREAMINFO keeps.
      const bool md5_ok = FLAC__stream_decoder_finish(decoder);
      result = md5_ok ? WalkResult{WalkResult::Outcome::Whole, end, end} : WalkResult{WalkResult::Outcome::Broken, 0, good};
    } else if (d.out_of_reads || (d.total_samples == 0 && ok)) {
      result = {WalkResult::Outcome::Unknown, 0, 0};
    } else {
      result = {WalkResult::Outcome::Broken, 0, std::min<uint64_t>(good, limit)};
      // STREAMINFO counts the samples the whole stream was meant to hold.
      if (d.total_samples > 0) {
        result.meant = d.total_samples;
        result.meant_whole = std::min(good_samples, d.total_samples);
      }
    }
  }
  FLAC__stream_decoder_delete(decoder);
  return result;
}

}  // namespace norvex::carve
