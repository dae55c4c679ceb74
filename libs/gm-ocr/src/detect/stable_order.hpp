#pragma once

// The one stable sort both box orders use. The reading comparison is not a strict weak
// ordering, so the standard sorts (which may assume one) are not used: up to 20 elements a
// straight insertion sort, beyond that a top-down stable merge sort.

#include <cstddef>
#include <utility>
#include <vector>

namespace gm_ocr::detect::postprocess::detail {

inline constexpr std::size_t kInsertionLimit = 20;

// `before(a, b)`: a goes before b.
template <typename T, typename Before>
void insertion_sort(std::vector<T>& items, std::size_t begin, std::size_t end, Before& before) {
  for (std::size_t i = begin + 1; i < end; ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    // Move left past every element this one goes before; stop at the first it does not.
    while (j > begin && before(item, items[j - 1])) {
      items[j] = std::move(items[j - 1]);
      --j;
    }
    items[j] = std::move(item);
  }
}

template <typename T, typename Before>
void merge_sort(std::vector<T>& items, std::vector<T>& scratch, std::size_t begin, std::size_t end,
                Before& before) {
  if (end - begin < 2) return;
  const std::size_t middle = begin + (end - begin) / 2;
  merge_sort(items, scratch, begin, middle, before);
  merge_sort(items, scratch, middle, end, before);
  std::size_t left = begin;
  std::size_t right = middle;
  std::size_t out = begin;
  // The right element is taken only when it goes before the left one, so ties keep their order.
  while (left < middle && right < end) {
    if (before(items[right], items[left])) {
      scratch[out++] = std::move(items[right++]);
    } else {
      scratch[out++] = std::move(items[left++]);
    }
  }
  while (left < middle) scratch[out++] = std::move(items[left++]);
  while (right < end) scratch[out++] = std::move(items[right++]);
  for (std::size_t i = begin; i < end; ++i) items[i] = std::move(scratch[i]);
}

template <typename T, typename Before>
void stable_order(std::vector<T>& items, Before before) {
  if (items.size() < 2) return;
  if (items.size() <= kInsertionLimit) {
    insertion_sort(items, 0, items.size(), before);
    return;
  }
  std::vector<T> scratch(items.size());
  merge_sort(items, scratch, 0, items.size(), before);
}

}  // namespace gm_ocr::detect::postprocess::detail
