#ifndef QUIB_EXPORT_H
#define QUIB_EXPORT_H

// Classes of the public interface carry QUIB_API; everything else in the
// shared library is hidden.
#define QUIB_API __attribute__((visibility("default")))

#endif
