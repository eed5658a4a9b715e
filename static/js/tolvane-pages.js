// Small helpers of the server pages: the filter box that hides table rows
// not containing its text, and the toggles that show a long text in full.
(function ($) {
  'use strict';
  $(function () {
    $('input.row-filter').on('input keyup', function () {
      var text = $(this).val().toLowerCase();
      $($(this).data('table') + ' tbody tr').each(function () {
        $(this).toggle($(this).text().toLowerCase().indexOf(text) !== -1);
      });
    });
    // A toggle sits in a cell holding .text-short and .text-full; its
    // data-more / data-less texts name the two states.
    $(document).on('click', 'a.text-toggle', function (e) {
      e.preventDefault();
      var cell = $(this).closest('.text-toggle-box');
      var full = cell.find('.text-full');
      var showing = full.is(':visible');
      full.toggle(!showing);
      cell.find('.text-short').toggle(showing);
      $(this).text(showing ? $(this).data('more') : $(this).data('less'));
    });
  });
})(jQuery);
