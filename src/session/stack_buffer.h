#ifndef QUIB_SESSION_STACK_BUFFER_H
#define QUIB_SESSION_STACK_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zorv { namespace quib { namespace client {

// A temporary array of size elements: inside the object while size is at
// most N, so that short texts never touch the heap; from malloc otherwise.
// The elements are left uninitialised (T is a character type).
template <class T, std::size_t N>
class stack_buffer {
public:
    explicit stack_buffer(std::size_t size) : data_(storage_), size_(size) {
        if (size > N) {
            if (size > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
            data_ = static_cast<T*>(std::malloc(size * sizeof(T)));
            if (!data_) throw std::bad_alloc();
        }
    }
    ~stack_buffer() {
        if (data_ != storage_) std::free(data_);
    }
    stack_buffer(const stack_buffer&) = delete;
    stack_buffer& operator=(const stack_buffer&) = delete;

    T* data() { return data_; }
    std::size_t size() const { return size_; }
    bool on_heap() const { return data_ != storage_; }

private:
    T storage_[N];
    T* data_;
    std::size_t size_;
};

}}}

#endif
