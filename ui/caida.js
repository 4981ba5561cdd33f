// The server-down notice of the board page's web edition: a card over the
// page while the service does not answer. Nothing in the application calls
// it; the application's own shell tells the user when the service is gone.
"use strict";

var Caida = (function () {
  var TEXTS = ["No se pudo contactar el servidor.", "El servidor tardó demasiado en responder."];

  // Whether a failure's text says the service could not be reached at all.
  function esCaida(failure) {
    var message = failure && failure.message ? String(failure.message) : String(failure || "");
    return TEXTS.some(function (text) {
      return message.indexOf(text) !== -1;
    });
  }

  // Shows (or with false hides) the notice card.
  function mostrar(visible) {
    var card = document.getElementById("caida");
    if (!card) {
      if (visible === false) return;
      card = document.createElement("section");
      card.id = "caida";
      card.className = "caida";
      card.setAttribute("role", "alert");
      var heading = document.createElement("h2");
      heading.textContent = "El servidor no responde";
      var line = document.createElement("p");
      line.textContent = "Reintentamos cada 10 segundos.";
      card.appendChild(heading);
      card.appendChild(line);
      document.body.insertBefore(card, document.body.firstChild);
    }
    card.hidden = visible === false;
  }

  return Object.freeze({ esCaida: esCaida, mostrar: mostrar });
})();
