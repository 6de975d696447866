// android::List: a circular doubly linked list with a sentinel node, as the platform provides.
//
// Element nodes are allocated without exceptions: an insert that cannot get memory returns
// end() and leaves the list unchanged, so callers can report it instead of crashing.
#pragma once

#include <cstddef>
#include <new>

namespace android {

template <typename T>
class List {
  struct Node {
    T value;
    Node* prev;
    Node* next;
  };

 public:
  class iterator {
   public:
    iterator() = default;
    T& operator*() const { return node_->value; }
    T* operator->() const { return &node_->value; }
    iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    iterator& operator--() {
      node_ = node_->prev;
      return *this;
    }
    bool operator==(const iterator& other) const { return node_ == other.node_; }
    bool operator!=(const iterator& other) const { return node_ != other.node_; }

   private:
    friend class List;
    explicit iterator(Node* node) : node_(node) {}
    Node* node_ = nullptr;
  };

  List() { sentinel_.prev = sentinel_.next = &sentinel_; }
  virtual ~List() { clear(); }

  List(const List&) = delete;
  List& operator=(const List&) = delete;

  iterator begin() { return iterator(sentinel_.next); }
  iterator end() { return iterator(&sentinel_); }
  bool empty() const { return sentinel_.next == &sentinel_; }

  // Counts by walking, as the platform's list does.
  size_t size() const {
    size_t n = 0;
    for (const Node* p = sentinel_.next; p != &sentinel_; p = p->next) ++n;
    return n;
  }

  // Inserts before pos; returns the new element, or end() when no memory could be had.
  iterator insert(iterator pos, const T& value) {
    Node* next = pos.node_;
    Node* node = new (std::nothrow) Node{value, next->prev, next};
    if (node == nullptr) return end();
    next->prev->next = node;
    next->prev = node;
    return iterator(node);
  }
  iterator push_back(const T& value) { return insert(end(), value); }

  iterator erase(iterator pos) {
    Node* node = pos.node_;
    if (node == &sentinel_) return end();
    Node* next = node->next;
    node->prev->next = next;
    next->prev = node->prev;
    delete node;
    return iterator(next);
  }

  void clear() {
    Node* p = sentinel_.next;
    while (p != &sentinel_) {
      Node* next = p->next;
      delete p;
      p = next;
    }
    sentinel_.prev = sentinel_.next = &sentinel_;
  }

 private:
  Node sentinel_{};
};

}  // namespace android
