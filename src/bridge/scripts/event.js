function unregisterListener(event, eventId) {
  const store = window.__internal_unstable_listeners_object_id__
  const listeners = store && store[event]
  if (listeners) {
    window.__BRIDGE_INTERNALS__.unregisterCallback(listeners[eventId].handlerId)
  }
}

Object.defineProperty(window, '__BRIDGE_EVENT_PLUGIN_INTERNALS__', {
  value: { unregisterListener }
})
