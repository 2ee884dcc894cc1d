// The volume figures the drive list shows for an NTFS volume that is not mounted.
#include <algorithm>
#include <bit>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

constexpr int64_t kStretchBytes = int64_t{1} << 20;

// Clear bits of $Bitmap among the volume's clusters, read a stretch at a time so that the
// memory used does not grow with the volume. Nothing when a cluster of $Bitmap cannot be read:
// the zeros standing in for it would count as free clusters.
std::optional<uint64_t> count_free_clusters(NtfsVolume& vol) {
  const std::optional<NtfsVolume::Record> rec = vol.read_record(L::kBitmapRecord);
  if (!rec) return std::nullopt;
  const std::optional<NtfsAttribute> data = find_attribute(rec->view(), L::kData, 0);
  if (!data) return std::nullopt;
  const uint64_t total = static_cast<uint64_t>(vol.cluster_count());
  const uint64_t bitmap_bytes = (total + 7) / 8;
  if (!data->non_resident()) {
    const ByteView v = data->value();
    uint64_t free = 0;
    for (uint64_t c = 0; c < total; ++c)
      if (!v.fits(c / 8, 1) || ((v.u8(c / 8) >> (c & 7)) & 1) == 0) ++free;
    return free;
  }
  const int64_t cs = vol.cluster_size();
  // The window is no larger than the bitmap: a small volume's bitmap is a few pages.
  const int64_t bitmap_clusters = static_cast<int64_t>((bitmap_bytes + static_cast<uint64_t>(cs) - 1) / static_cast<uint64_t>(cs));
  const int64_t stretch_clusters = std::max<int64_t>(1, std::min(kStretchBytes / cs, bitmap_clusters));
  std::vector<uint8_t> window(static_cast<std::size_t>(stretch_clusters * cs));
  uint64_t free = 0;
  for (uint64_t byte0 = 0; byte0 < bitmap_bytes; byte0 += window.size()) {
    if (!vol.read_attribute_clusters(*data, stretch_clusters, window.data(), static_cast<int64_t>(byte0) / cs))
      return std::nullopt;
    const uint64_t bytes = std::min<uint64_t>(window.size(), bitmap_bytes - byte0);
    for (uint64_t i = 0; i < bytes; ++i) {
      uint8_t b = window[i];
      const uint64_t first_cluster = (byte0 + i) * 8;
      // The last byte may hold bits past the volume's end; they are not clusters.
      if (first_cluster + 8 > total) b |= static_cast<uint8_t>(0xFF << (total - first_cluster));
      free += 8 - static_cast<uint64_t>(std::popcount(b));
    }
  }
  return free;
}

}  // namespace

std::optional<NtfsVolumeData> read_ntfs_volume_data(SourceProvider& sources, Feedback& fb, char letter) {
  NtfsVolume::OpenStatus status;
  // $Bitmap is read a stretch at a time: a window of one stretch is all this needs.
  std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(sources, fb, letter, status, kStretchBytes / 512);
  if (!vol) return std::nullopt;
  if (vol->claimed_sectors() > vol->geometry().total_sectors) {
    fb.out_text("NTFS boot sector: the volume claims " + std::to_string(vol->claimed_sectors()) +
                    " sectors, its source holds " + std::to_string(vol->geometry().total_sectors) +
                    "; the figures cover what the source holds",
                kKindPlain, false);
  }
  if (!vol->load_mft()) return std::nullopt;
  const std::optional<NtfsAttribute> mft_data = find_attribute(vol->mft_view(), L::kData, 0);
  if (!mft_data) return std::nullopt;
  const std::optional<uint64_t> free = count_free_clusters(*vol);
  if (!free) return std::nullopt;
  NtfsVolumeData d{};
  d.bytes_per_sector = vol->geometry().bytes_per_sector;
  d.bytes_per_cluster = static_cast<uint32_t>(vol->cluster_size());
  d.bytes_per_record = static_cast<uint32_t>(vol->record_size());
  d.total_clusters = static_cast<uint64_t>(vol->cluster_count());
  d.free_clusters = *free;
  d.mft_valid_length = mft_data->non_resident() ? static_cast<uint64_t>(std::max<int64_t>(0, mft_data->initialized_size()))
                                                : mft_data->value().size();
  return d;
}

std::optional<NtfsMftExtent> read_ntfs_mft_extent(SourceProvider& sources, Feedback& fb, char letter) {
  NtfsVolume::OpenStatus status;
  constexpr uint16_t kWindowSectors = 16;  // MFT record 0 is all that is read
  std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(sources, fb, letter, status, kWindowSectors);
  if (!vol || !vol->load_mft()) return std::nullopt;
  const std::optional<NtfsAttribute> mft_data = find_attribute(vol->mft_view(), L::kData, 0);
  if (!mft_data) return std::nullopt;
  NtfsMftExtent e{};
  e.bytes_per_record = static_cast<uint32_t>(vol->record_size());
  e.mft_valid_length = mft_data->non_resident() ? static_cast<uint64_t>(std::max<int64_t>(0, mft_data->initialized_size()))
                                                : mft_data->value().size();
  return e;
}

std::string read_ntfs_volume_label(SourceProvider& sources, Feedback& fb, char letter) {
  NtfsVolume::OpenStatus status;
  constexpr uint16_t kWindowSectors = 16;  // two records at most are read
  std::unique_ptr<NtfsVolume> vol = NtfsVolume::open(sources, fb, letter, status, kWindowSectors);
  if (!vol || !vol->load_mft() || vol->record_count() <= L::kVolumeRecord) return {};
  const std::optional<NtfsVolume::Record> rec = vol->read_record(L::kVolumeRecord);
  if (!rec) return {};
  const std::optional<NtfsAttribute> name = find_attribute(rec->view(), L::kVolumeName, 0);
  if (!name || name->non_resident()) return {};
  // Windows allows 32 characters; the attribute's length is checked against the record only.
  constexpr std::size_t kMaxUnits = 128;
  const ByteView v = name->value();
  return wide_to_ansi(v.data(), std::min<std::size_t>(v.size() / 2, kMaxUnits));
}

}  // namespace norvex
