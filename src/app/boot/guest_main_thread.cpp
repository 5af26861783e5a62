// The guest main thread: boots the guest in its fixed order.
