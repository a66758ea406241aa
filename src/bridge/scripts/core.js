// The page side of the bridge: callbacks, invoke, the IPC hand-off, local URLs
// and the event dispatch function. The constants are filled in at start-up.
;(function () {
  const internals = window.__BRIDGE_INTERNALS__
  const freezePrototype = __TEMPLATE_freeze_prototype__
  const pattern = __TEMPLATE_pattern__
  const urlForm = __TEMPLATE_url_form__
  const localScheme = __TEMPLATE_local_scheme__

  function define(target, name, value) {
    Object.defineProperty(target, name, { value })
  }

  function deepFreeze(object) {
    for (const name of Reflect.ownKeys(object)) {
      const value = object[name]
      if ((value && typeof value === 'object') || typeof value === 'function') {
        deepFreeze(value)
      }
    }
    return Object.freeze(object)
  }

  if (freezePrototype) {
    Object.freeze(Object.prototype)
  }

  define(internals, '__BRIDGE_PATTERN__', deepFreeze({ pattern }))

  define(
    internals,
    'ipc',
    Object.freeze(function ipc(message) {
      internals.postMessage(message)
    })
  )

  function convertFileSrc(filePath, protocol = 'asset') {
    const path = encodeURIComponent(filePath)
    return urlForm === 'windows'
      ? `${localScheme}://${protocol}.localhost/${path}`
      : `${protocol}://localhost/${path}`
  }

  const callbacks = new Map()

  function unregisterCallback(id) {
    callbacks.delete(id)
  }

  function transformCallback(callback, once = false) {
    // Drawn again while the id is held: a pending callback is never replaced.
    let id
    do {
      id = window.crypto.getRandomValues(new Uint32Array(1))[0]
    } while (callbacks.has(id))
    callbacks.set(id, (data) => {
      if (once) {
        unregisterCallback(id)
      }
      return callback && callback(data)
    })
    return id
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id)
    if (callback) {
      callback(data)
    } else {
      console.warn(
        `[bridge] Couldn't find callback id ${id}. This might happen when the page is reloaded while the host is running an asynchronous operation.`
      )
    }
  }

  // Calls made before `ipc` exists wait here, in order.
  const pending = []
  let polling = false

  function invoke(cmd, payload = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((result) => {
        resolve(result)
        unregisterCallback(error)
      }, true)
      const error = transformCallback((failure) => {
        reject(failure)
        unregisterCallback(callback)
      }, true)
      const send = () => internals.ipc({ cmd, callback, error, payload, options })

      if (internals.ipc) {
        send()
      } else {
        pending.push(send)
        if (!polling) {
          polling = true
          const timer = setInterval(() => {
            if (internals.ipc) {
              clearInterval(timer)
              for (const queued of pending.splice(0)) queued()
            }
          }, 50)
        }
      }
    })
  }

  define(internals, 'convertFileSrc', convertFileSrc)
  define(internals, 'transformCallback', transformCallback)
  define(internals, 'unregisterCallback', unregisterCallback)
  define(internals, 'runCallback', runCallback)
  define(internals, 'callbacks', callbacks)
  define(internals, 'invoke', invoke)

  function dispatchEvent(eventData, ids) {
    const store = window.__internal_unstable_listeners_object_id__
    const listeners = store && store[eventData.event]
    if (!listeners) return
    for (let i = 0; i < ids.length; i++) {
      const id = ids[i]
      const listener = listeners[id]
      if (listener) {
        eventData.id = id
        runCallback(listener.handlerId, eventData)
      }
    }
  }

  define(window, '__internal_unstable_listeners_function_id__', dispatchEvent)

  // The host's scripts for events are one call with one argument each, so
  // that the engine reads the evaluated text as data rather than compiling it
  // as a program (a payload of megabytes compiles for seconds).
  define(
    internals,
    'storeListener',
    Object.freeze(function storeListener(listener) {
      const store =
        window.__internal_unstable_listeners_object_id__ ||
        (window.__internal_unstable_listeners_object_id__ = Object.create(null))
      const listeners = store[listener.event] || (store[listener.event] = Object.create(null))
      Object.defineProperty(listeners, listener.id, {
        value: { target: listener.target, handlerId: listener.handlerId },
        configurable: true
      })
    })
  )

  // The last numbered list of listener ids the host sent for each event: a
  // delivery to the same listeners names it instead of sending it again.
  const lists = new Map()

  define(
    internals,
    'deliverEvent',
    Object.freeze(function deliverEvent(delivery) {
      let ids = delivery.ids
      if (delivery.list !== undefined) {
        if (ids) {
          lists.set(delivery.event, { number: delivery.list, ids })
        } else {
          const kept = lists.get(delivery.event)
          ids = kept && kept.number === delivery.list ? kept.ids : []
        }
      }
      dispatchEvent({ event: delivery.event, payload: delivery.payload }, ids)
    })
  )
})()
